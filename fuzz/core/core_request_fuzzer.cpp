// Requests as the core stand-in receives them: any code units, or a text
// scrambled here first so that the document reading and every function's
// answer are reached. The core answers from a real policy document and a
// real key list (a default local key among them), so that the policy
// lookups, the key copies and the search for the default key have something
// to find; the seeds are one request of each function.
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core_client/scramble.h"
#include "fuzz/temporary_sandbox.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "platform/sandbox.h"
#include "standins/core/core_answers.h"

namespace {

constexpr const char* policies =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policies>\n"
    "  <allow_local_keys>1</allow_local_keys>\n  <create_default_local_key>true</create_default_local_key>\n"
    "  <password_min_length>8</password_min_length>\n  <password_history>5</password_history>\n"
    "  <recovery_key_id>{6F1D2C3B-4A59-4867-9786-A5B4C3D2E1F0}</recovery_key_id>\n</policies>\n";
constexpr const char* keys =
    "<keys>"
    "<key id=\"{11111111-2222-3333-4444-555555555555}\" algorithm=\"WQ12\" strength=\"256\">"
    "<name>Personal</name><key_context>DLK</key_context><creation_time>2026-01-02 03:04:05</creation_time>"
    "<secret>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</secret></key>"
    "<key id=\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\" algorithm=\"WQ12\" strength=\"256\">"
    "<name>Shared</name><provider_id>{0F0F0F0F-0000-0000-0000-000000000001}</provider_id></key>"
    "</keys>";

void write_file(const std::string& path, const char* text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fputs(text, f) < 0 || std::fclose(f) != 0) std::abort();
}

// The documents in a platform root of their own, as the core reads them.
yl_core_standin::sources documents()
{
    const std::string folder = wq::fuzz::make_temporary_sandbox("wq-core-request-fuzz-");
    yl_core_standin::sources from;
    const std::string policy_file = folder + "/policies.xml";
    const std::string key_file = folder + "/keys.xml";
    write_file(policy_file, policies);
    write_file(key_file, keys);
    if (!wq::platform::host_to_logical(policy_file, from.policies_file) ||
        !wq::platform::host_to_logical(key_file, from.keys_file))
        std::abort();
    return from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No request log: nothing is written.
    static yl_core_standin::core_answers answers{documents()};

    const size_t units = size / sizeof(char16_t);
    auto input = std::make_unique<char16_t[]>(units ? units : 1);
    std::memcpy(input.get(), data, units * sizeof(char16_t));
    BSTR request = nullptr;
    if (size > 0 && (data[0] & 1))
        scramble(std::u16string_view(input.get(), units), &request);
    else
        request = SysAllocStringLen(input.get(), static_cast<UINT>(units));

    BSTR result = nullptr;
    LONG function_result = 0;
    answers.execute_function(request, &result, &function_result);
    SysFreeString(result);
    SysFreeString(request);
    return 0;
}
