// The request client of yl-core's provider host.
#include "standins/core/host_client.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "management/yl_local_provider_com_i.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "standins/core/provider_host.h"
#include "xml/xml.h"

namespace yl_core_standin {

namespace {

using wq::platform::bstr_holder;
using wq::platform::from_utf8;
using wq::platform::to_utf8;

// Writes the help to standard error and yields exit code 2, so a bad command line can simply
// return this call. The --help path calls it for the text alone and returns 0 itself.
int usage()
{
    std::fprintf(stderr,
                 "usage: yl-core request [--all] [--xml] [KEYID...]\n"
                 "  asks the yl-core that hosts the local provider for the keys with these ids\n"
                 "  ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}), or with --all for every key;\n"
                 "  the store's password is asked for where the core prompts: in a window on its\n"
                 "  display, else on this terminal (when standard input is one) or its own.\n");
    return 2;
}

// The drives whose store holds the key, through the management object ("-" when none answers).
std::string store_of(YL_local_provider_com_i* management, const std::string& id)
{
    // The lookup needs the id as a GUID. No management object, an id that does not parse, a
    // failing lookup and a null result all end as "-", so the table always has something to print.
    GUID guid{};
    const std::u16string text = from_utf8(id);
    if (!management || !WQ_parse_guid(text.c_str(), text.size(), guid)) return "-";
    bstr_holder drives;
    if (management->keystore_find_key(guid, drives.receive()) != 0 || !drives.get()) return "-";
    std::string out;
    const UINT length = SysStringLen(drives.get());
    // The drives come as a run of zero-terminated entries closed by an empty one, so SysStringLen
    // bounds the scan instead of the first zero. For "A\0B\0\0" (length 5) the zeros at 1 and 3
    // give "A,B", and the zero at 4 equals start and ends the list. An entry counts only once its
    // terminator is seen.
    for (UINT i = 0, start = 0; i < length; ++i) {
        if (drives.get()[i] != u'\0') continue;
        if (i == start) break;
        out += (out.empty() ? "" : ",") + to_utf8(std::u16string(drives.get() + start, i - start));
        start = i + 1;
    }
    return out.empty() ? "-" : out;
}

}  // namespace

int run_request(int argc, char** argv)
{
    bool all = false, xml = false;
    // Holds the ids in the order given; an id given twice is asked for twice and, if it does not
    // come, reported twice.
    std::vector<std::string> ids;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--all") {
            all = true;
        } else if (word == "--xml") {
            xml = true;
        } else if (word == "--help" || word == "-h") {
            usage();
            return 0;
        } else {
            GUID guid{};
            const std::u16string text = from_utf8(word);
            if (!WQ_parse_guid(text.c_str(), text.size(), guid)) return usage();
            // The id is stored in WQ_guid's own spelling, not the user's. The delivered ids are
            // later looked up as plain strings, so both sides need the same form.
            ids.push_back(WQ_guid(guid).get_narrow_text());
        }
    }
    // Exactly one of --all and a list of ids must be given: the two sides are equal when both are
    // present (true, true) and when neither is (false, false).
    if (all == !ids.empty()) return usage();

    // The core may run without a terminal: it prompts on the one this
    // client runs on (a name with XML's special characters is no device's).
    const std::string terminal = wq::platform::own_terminal_name();
    // The document is put together without escaping. That works because the ids are WQ_guid text
    // and a terminal name containing markup characters is left out.
    std::string request = "<host_request function=\"get_information\"";
    if (!terminal.empty() && terminal.find_first_of("<>&\"'") == std::string::npos)
        request += " terminal=\"" + terminal + "\"";
    request += "><constraints><keys>";
    // With --all this loop adds nothing, and the empty keys element is what asks for every key.
    for (const std::string& id : ids) request += "<key id=\"" + id + "\"/>";
    request += "</keys></constraints></host_request>";

    if (FAILED(CoInitialize(nullptr))) return 1;
    // Stays 1 unless the answer is judged complete below. The block that follows exists so that
    // the BSTR holders in it are destroyed before CoUninitialize runs.
    int status = 1;
    {
        YL_core_disp_i* host = nullptr;
        const HRESULT created = CoCreateInstance(CLSID_yl_core_host, nullptr, CLSCTX_LOCAL_SERVER, IID_yl_core_disp,
                                                 reinterpret_cast<void**>(&host));
        if (FAILED(created) || !host) {
            std::fprintf(stderr, "yl-core request: no yl-core hosts the provider (0x%08X)\n",
                         static_cast<unsigned>(created));
            // No BSTR holder has been constructed yet at this point, so COM can be closed directly
            // before the early return.
            CoUninitialize();
            return 1;
        }
        const std::u16string text = from_utf8(request);
        bstr_holder request_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))), information;
        LONG result = 0;
        // Two results come back: sent tells whether the call itself went through, result is what
        // the requested function returned. A host that cannot read the request still returns S_OK
        // with no document, which is why the message below shows both.
        const HRESULT sent = host->execute_function(request_text.get(), information.receive(), &result);
        host->Release();
        if (FAILED(sent) || !information.get()) {
            std::fprintf(stderr, "yl-core request: the host answered no document (0x%08X, 0x%08X)\n",
                         static_cast<unsigned>(sent), static_cast<unsigned>(result));
        } else {
            WQ_xml_doc* doc = create_xml_doc();
            std::set<std::string> with_secret;
            size_t count = 0;
            if (xml) {
                // Blotting works on a copy, because the untouched document is still parsed below.
                // A leading byte order mark is dropped before printing.
                std::u16string shown(information.get(), SysStringLen(information.get()));
                blot_secrets(shown.data(), shown.size());
                if (!shown.empty() && shown[0] == u'\xFEFF') shown.erase(0, 1);
                std::printf("%s\n", to_utf8(shown).c_str());
            }
            // If the document does not parse, with_secret and count stay empty, so each requested
            // id is reported as missing and the exit code is 1.
            if (doc->load_string(information.get())) {
                // The management object serves the store column alone. Its creation result is not
                // checked: a null pointer makes store_of print "-" and the keys are still listed.
                YL_local_provider_com_i* management = nullptr;
                CoCreateInstance(CLSID_yl_local_provider_com, nullptr, CLSCTX_INPROC_SERVER, IID_yl_local_provider_com,
                                 reinterpret_cast<void**>(&management));
                WQ_xml_node* keys = doc->get_root()->find_path(u"information/keys");
                if (!xml) std::printf("%-38s  %-24s  %-6s  %s\n", "id", "name", "store", "secret");
                // The loop ends at the first index without a key element, and does not run at all
                // when the answer has no information/keys.
                for (int i = 0; keys && keys->get_child(i, u"key"); ++i) {
                    WQ_xml_node* key = keys->get_child(i, u"key");
                    const std::string id = to_utf8(key->get_attribute_value(u"id"));
                    WQ_xml_node* name = key->get_child(0, u"name");
                    const bool secret = key->get_child(0, u"secret") != nullptr;
                    // Recorded with --xml too, since the exit code depends on this set and not on
                    // what was printed.
                    if (secret) with_secret.insert(id);
                    ++count;
                    if (!xml)
                        std::printf("%-38s  %-24s  %-6s  %s\n", id.c_str(),
                                    name && name->get_text() ? to_utf8(name->get_text()).c_str() : "",
                                    store_of(management, id).c_str(), secret ? "delivered" : "no");
                }
                if (management) management->Release();
            }
            doc->release();
            std::vector<std::string> missing;
            for (const std::string& id : ids)
                if (!with_secret.count(id)) missing.push_back(id);
            for (const std::string& id : missing) std::fprintf(stderr, "yl-core request: %s was not delivered\n", id.c_str());
            if (all && (result != S_OK || with_secret.empty()))
                std::fprintf(stderr, "yl-core request: not every key was delivered (0x%08X)\n", static_cast<unsigned>(result));
            // Asked for A and B with only A's secret delivered, missing holds B and the code is 1.
            // With --all no id can be missing, so the host's result must be exactly S_OK and at
            // least one secret must have come.
            status = missing.empty() && (!all || (result == S_OK && !with_secret.empty())) && count > 0 ? 0 : 1;
        }
    }
    CoUninitialize();
    return status;
}

}  // namespace yl_core_standin
