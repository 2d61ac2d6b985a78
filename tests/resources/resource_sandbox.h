// A sandbox root for the resource tests: drive C: with the library's folder
// C:\Program Files\Wequin, into which tests copy built modules under the
// names the lookups ask for, and a library module loaded from there.
#pragma once

#include <string>

#include "platform/modules.h"
#include "tests/fixtures/sandbox.h"

namespace wq::test {

class resource_sandbox {
 public:
    resource_sandbox();

    sandbox& root() { return sandbox_; }
    // The library's folder as a logical path, without a trailing backslash.
    static const char16_t* folder() { return u"C:\\Program Files\\Wequin"; }
    // The host path of a file in that folder.
    std::string host_file(const std::string& name) const { return folder_ + "/" + name; }

    // Copies a module built from tests/resources/modules (by its script's
    // stem: "base", "de_de", ...) into the folder as name.
    void install_test_module(const std::string& built, const std::string& name);
    // Copies the stand-in modules GvdResource.so, GvdResource_0407.so and oem.so.
    void install_standins();
    // Installs a built test module as the library's own file and makes it
    // the library module.
    platform::module_handle use_library(const std::string& built = "library",
                                        const std::string& name = "GvdJpLocalProvider.so");

 private:
    sandbox sandbox_;
    std::string folder_;
};

// Unsets the locale variables, so that each test sets only what it means.
void clear_locale_environment();
// The path of a module built from tests/resources/modules.
std::string built_test_module(const std::string& stem);

}  // namespace wq::test
