// The resource tests' sandbox (resource_sandbox.h).
#include "tests/resources/resource_sandbox.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/resources.h"

namespace wq::test {

// Keeps folder_ as the host's spelling of the logical path that folder() returns. The two must
// name the same place, because files are written through one and looked up through the other.
resource_sandbox::resource_sandbox()
{
    std::string drive = sandbox_.add_drive('C');
    folder_ = drive + "/Program Files/Wequin";
    write_host_file(folder_ + "/.keep", "");
}

std::string built_test_module(const std::string& stem) { return std::string(WQ_TEST_RESOURCE_MODULES) + "/" + stem + ".so"; }

void resource_sandbox::install_test_module(const std::string& built, const std::string& name)
{
    write_host_file(host_file(name), read_host_file(built_test_module(built)));
}

void resource_sandbox::install_standins()
{
    for (const char* name : {"GvdResource.so", "GvdResource_0407.so", "oem.so"})
        write_host_file(host_file(name), read_host_file(std::string(WQ_STANDIN_RESOURCES) + "/" + name));
}

platform::module_handle resource_sandbox::use_library(const std::string& built, const std::string& name)
{
    install_test_module(built, name);
    // The module is loaded by its logical path, as the lookups do it. Characters are widened one
    // by one, which suits ASCII names.
    std::u16string path = std::u16string(folder()) + u"\\";
    for (char c : name) path.push_back(static_cast<char16_t>(c));
    platform::module_handle module = platform::load_library(path);
    // Throws before the library module is set, so a test cannot go on with a null library and
    // mistake its misses for results.
    if (!module) throw std::runtime_error("the library module does not load: " + platform::last_module_error());
    set_library_module(module);
    return module;
}

void clear_locale_environment()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LANGUAGE"}) ::unsetenv(name);
}

}  // namespace wq::test
