// yl-tray: the tray application stand-in. Waits for the tray run event that
// the provider's enforcer sets when a default local key is missing, creates
// one (a personal key, key context "DLK") in the key store of the profile
// drive through the management object, and tells yl-core, whose
// get_default_local_key answers it from then on.
//
//   yl-tray [--once] [--drive X:\] [--name TEXT]
//
// The store's password is asked for by the store's own prompt. Prints
// "ready" once it waits, and one line per key made. --once ends after the
// first key; otherwise it runs until SIGTERM or SIGINT. Exit codes: 0, 1 when
// the key could not be made (with --once), 2 for a bad command line.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "foundation/resources.h"
#include "foundation/wq_guid.h"
#include "foundation/wq_path.h"
#include "foundation/wq_sync.h"
#include "keystore/key_records.h"
#include "keystore/key_store.h"
#include "management/yl_local_provider_com_i.h"
#include "platform/modules.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "platform/com_server.h"
#include "platform/text.h"
#include "standins/core/provider_host.h"
#include "ui/yl_credential_dialog.h"
#include "xml/xml.h"

namespace {

using wq::platform::bstr_holder;
using wq::platform::from_utf8;
using wq::platform::to_utf8;

constexpr const char16_t* tray_run_event_name = u"{3DBA5898-E757-4748-8521-BCFD430B3CD8}";

YL_encryption_keys public_keys(const std::u16string& path)
{
    YL_encryption_keys keys;
    if (path.empty()) return keys;
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(std::u16string_view(path))));
    if (store) store->get_public_keys(keys);
    return keys;
}

std::u16string store_path(YL_local_provider_com_i* management, const std::u16string& drive)
{
    bstr_holder drive_text(SysAllocString(drive.c_str())), path;
    if (management->keystore_path(drive_text.get(), path.receive()) != 0 || !path.get()) return u"";
    return std::u16string(path.get(), SysStringLen(path.get()));
}

void wipe_bstr(BSTR text)
{
    for (UINT i = 0, n = SysStringLen(text); i < n; ++i) text[i] = 0;
}

// The key that after holds and before did not.
const YL_encryption_key* new_key(const YL_encryption_keys& before, const YL_encryption_keys& after)
{
    for (const YL_encryption_key& key : after) {
        bool old = false;
        for (const YL_encryption_key& k : before) old = old || !k.differs(key);
        if (!old) return &key;
    }
    return nullptr;
}

bool tell_core(const YL_encryption_key& key)
{
    WQ_xml_doc* doc = create_xml_doc();
    doc->create_new();
    WQ_xml_node* request = doc->get_root()->add_child(u"host_request");
    request->set_attribute(u"function", u"set_default_local_key");
    YL_encryption_keys one;
    one.add(key);
    one.to_xml(request, false);
    char16_t* text = doc->to_string();
    bstr_holder request_text(SysAllocString(text)), result;
    doc->free_string(text);
    doc->release();
    YL_core_disp_i* host = nullptr;
    if (FAILED(CoCreateInstance(yl_core_standin::CLSID_yl_core_host, nullptr, CLSCTX_LOCAL_SERVER, IID_yl_core_disp,
                                reinterpret_cast<void**>(&host))) || !host)
        return false;
    LONG function_result = E_FAIL;
    const HRESULT sent = host->execute_function(request_text.get(), result.receive(), &function_result);
    host->Release();
    return SUCCEEDED(sent) && function_result == S_OK;
}

// One run: the default local key made and announced; false when not.
bool create_default_key(const std::u16string& drive, const std::u16string& name)
{
    YL_local_provider_com_i* management = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_yl_local_provider_com, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_yl_local_provider_com, reinterpret_cast<void**>(&management));
    if (FAILED(created) || !management) {
        std::fprintf(stderr, "yl-tray: the management object is not available (0x%08X)\n", static_cast<unsigned>(created));
        return false;
    }
    const std::u16string path = store_path(management, drive);
    const YL_encryption_keys before = public_keys(path);
    bstr_holder drive_text(SysAllocString(drive.c_str())), name_text(SysAllocString(name.c_str()));
    HRESULT made = E_FAIL;
    LONG kind = 0;
    bstr_holder kind_drive(SysAllocString(drive.c_str()));
    if (management->keystore_type(kind_drive.get(), &kind) == 0 && kind == 1) {
        // A password store: its password through the credential prompt.
        const WQ_path where{std::u16string_view(path)};
        YL_credential_dialog dialog(where, WQ_string{});
        if (dialog.do_modal(nullptr) == 1) {
            const WQ_string password = dialog.get_password()->to_string();
            bstr_holder password_text(SysAllocString(password.get_text()));
            made = management->keystore_create_key(drive_text.get(), password_text.get(), name_text.get(), 0xfffffffe, 1);
            if (password_text.get()) wipe_bstr(password_text.get());
        }
    } else {
        made = management->keystore_create_key(drive_text.get(), name_text.get(), 0xfffffffe, 1);
    }
    const YL_encryption_keys after = public_keys(path.empty() ? store_path(management, drive) : path);
    management->Release();
    const YL_encryption_key* key = made == S_OK ? new_key(before, after) : nullptr;
    if (!key) {
        std::fprintf(stderr, "yl-tray: no default local key was made on %s (0x%08X)\n", to_utf8(drive).c_str(),
                     static_cast<unsigned>(made));
        return false;
    }
    const std::string id = key->guid() ? WQ_guid(*key->guid()).get_narrow_text() : "?";
    if (!tell_core(*key)) {
        std::fprintf(stderr, "yl-tray: default local key %s made, but yl-core was not told\n", id.c_str());
        return false;
    }
    std::printf("tray: default local key %s created on %s\n", id.c_str(), to_utf8(drive).c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The prompt's dialog and texts come from the resource modules beside yl-tray.
    set_library_module(wq::platform::module_of_address(reinterpret_cast<const void*>(&create_default_key)));
    bool once = false;
    std::u16string drive = u"C:\\", name = u"Default local key";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--once") {
            once = true;
        } else if ((word == "--drive" || word == "--name") && i + 1 < argc) {
            (word == "--drive" ? drive : name) = from_utf8(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: yl-tray [--once] [--drive X:\\] [--name TEXT]\n");
            return 2;
        }
    }
    wq::platform::catch_stop_signals();
    WQ_event stop(nullptr, false, true);
    std::thread stopper([&stop] {
        wq::platform::wait_for_stop_signal();
        stop.set();
    });
    int status = 0;
    {
        WQ_event tray(tray_run_event_name, false, false);
        if (FAILED(CoInitialize(nullptr)) || !tray.get_handle()) {
            std::fprintf(stderr, "yl-tray: cannot wait for the tray run event\n");
            status = 1;
        } else {
            std::printf("ready\n");
            std::fflush(stdout);
            const HANDLE waits[2] = {stop.get_handle(), tray.get_handle()};
            while (WaitForMultipleObjects(2, waits, 0, INFINITE) == WAIT_OBJECT_0 + 1) {
                const bool made = create_default_key(drive, name);
                if (once) {
                    status = made ? 0 : 1;
                    break;
                }
            }
            CoUninitialize();
        }
    }
    // The stop-signal thread ends with the process's own signal.
    if (!stop.wait(0)) ::kill(::getpid(), SIGTERM);
    stopper.join();
    return status;
}
