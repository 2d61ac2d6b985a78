// Shared pieces of the core tests: a trace recorder, class registrations in
// the sandbox's settings store, and a running yl-core process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "platform/child_process.h"
#include "platform/core_interfaces.h"
#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/trace_lines.h"

namespace core_test {

namespace registry = wq::platform::registry;

// Every trace line written while it lives.
using trace_recorder = wq::test::trace_lines;

inline std::u16string clsid_key(const GUID& clsid, const char16_t* server)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    auto hex = [&](std::u16string& out, uint64_t value, int units) {
        for (int shift = (units - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xf]);
    };
    std::u16string text = u"Software\\Classes\\CLSID\\{";
    hex(text, clsid.Data1, 8);
    text += u"-";
    hex(text, clsid.Data2, 4);
    text += u"-";
    hex(text, clsid.Data3, 4);
    text += u"-";
    hex(text, clsid.Data4[0], 2);
    hex(text, clsid.Data4[1], 2);
    text += u"-";
    for (int i = 2; i < 8; ++i) hex(text, clsid.Data4[i], 2);
    return text + u"}\\" + server;
}

inline std::u16string logical(const std::string& host)
{
    std::u16string out;
    EXPECT_TRUE(wq::platform::host_to_logical(host, out)) << host;
    return out;
}

// Registers a module (host path) as the in-process server of both core classes.
inline void register_inproc(wq::test::sandbox& root, const std::string& module)
{
    for (const GUID* clsid : {&CLSID_yl_core, &CLSID_yl_core_service})
        root.set_string(registry::root_key::local_machine, clsid_key(*clsid, u"InprocServer32"), u"",
                        logical(module));
}

// A yl-core process serving the sandbox, with its documents under the root.
class running_core {
 public:
    explicit running_core(wq::test::sandbox& root, std::vector<std::string> extra = {})
        : policies(root.path("core/policies.xml")),
          keys(root.path("core/keys.xml")),
          requests(root.path("core/requests.log"))
    {
        std::filesystem::create_directories(root.path("core"));
        std::vector<std::string> arguments = {"--register", "--policies", policies, "--keys", keys,
                                              "--request-log", requests};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process = wq::platform::child_process::start(YL_CORE_PATH, arguments);
        if (!process) throw std::runtime_error("yl-core did not start");
        std::string line;
        if (!process->read_line(line) || line != "ready") throw std::runtime_error("yl-core not ready: " + line);
    }
    ~running_core()
    {
        if (process) stop();
    }
    // SIGTERM; the exit code.
    int stop()
    {
        process->terminate();
        const int code = process->wait();
        process.reset();
        return code;
    }

    std::string policies, keys, requests;
    std::unique_ptr<wq::platform::child_process> process;
};

// Writes a document under the root (UTF-8, no mark).
inline void write_document(const std::string& path, const std::string& text)
{
    wq::test::write_host_file(path, text);
}

// The unscrambled requests the core logged, one per line.
inline std::vector<std::string> logged_requests(const running_core& core)
{
    std::vector<std::string> lines;
    std::string text;
    try {
        text = wq::test::read_host_file(core.requests);
    } catch (...) {
        return lines;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace core_test
