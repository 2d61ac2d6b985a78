// Modules loaded by logical path from real files, in and outside the drives.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/syscall_fault.h"

using namespace wq::platform;
using wq::test::sandbox;
namespace fs = std::filesystem;

namespace {

using answer_fn = int (*)();

// Loads a small shared object by logical path and checks the resulting handle from several sides:
// its symbols, its file name, an address inside it and its use count. A .dll name is expected to
// lead to the .so file, whether the path goes through a sandbox drive or through Z:, which stands
// for the host root. A test that loads a module frees it once for each successful load.
std::u16string logical_of(const std::string& host)
{
    std::u16string logical;
    EXPECT_TRUE(host_to_logical(host, logical)) << host;
    return logical;
}

// Puts .dll in place of the last three characters; the path must therefore end in .so, or the
// wrong letters are lost.
std::u16string as_dll(std::u16string so_path)
{
    so_path.replace(so_path.size() - 3, 3, u".dll");
    return so_path;
}

}  // namespace

TEST(Modules, LoadsByLogicalPathOutsideEveryDrive)
{
    sandbox box;
    box.add_profile_drive('C');
    std::u16string logical = logical_of(WQ_TEST_MODULE);
    ASSERT_EQ(logical.substr(0, 3), u"Z:\\");  // the implicit drive of the host root

    module_handle module = load_library(as_dll(logical));
    ASSERT_NE(module, nullptr) << last_module_error();
    auto answer = reinterpret_cast<answer_fn>(get_proc_address(module, "wq_test_module_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_STREQ(static_cast<const char*>(get_proc_address(module, "wq_test_module_name")), "wq_test_module");

    EXPECT_EQ(module_file_name(module), logical);
    EXPECT_EQ(module_of_address(reinterpret_cast<const void*>(answer)), module);
    std::string host;
    ASSERT_TRUE(logical_to_host(module_file_name(module), host));
    EXPECT_TRUE(fs::equivalent(host, WQ_TEST_MODULE));

    EXPECT_EQ(get_proc_address(module, "no_such_symbol"), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_PROC_NOT_FOUND);
    // A second load counts one more use of the same module.
    module_handle again = load_library(as_dll(logical));
    EXPECT_EQ(again, module);
    // Two loads need two frees; the first only takes back one use.
    EXPECT_TRUE(free_library(again));
    EXPECT_TRUE(free_library(module));
}

TEST(Modules, LoadsFromADriveAndNamesItsFileThere)
{
    sandbox box;
    std::string c = box.add_drive('C');
    fs::create_directories(c + "/Program Files/Wq");
    fs::copy_file(WQ_TEST_MODULE, c + "/Program Files/Wq/wq_test_module.so");

    module_handle module = load_library(u"c:\\Program Files\\Wq\\wq_test_module.DLL");
    ASSERT_NE(module, nullptr) << last_module_error();
    EXPECT_EQ(module_file_name(module), u"C:\\Program Files\\Wq\\wq_test_module.so");

    char16_t small[8];
    // When the name does not fit, the answer is the buffer size, 8, and the text is cut to seven
    // characters plus the terminator.
    EXPECT_EQ(get_module_file_name(module, small, 8), 8u);
    EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"C:\\Prog");
    char16_t full[260];
    // A full answer is the length without the terminator: 3 for the drive, 14 for the first folder
    // with its separator, 3 for the second and 17 for the file name make 37.
    EXPECT_EQ(get_module_file_name(module, full, 260), 37u);
    EXPECT_EQ(std::u16string(full), u"C:\\Program Files\\Wq\\wq_test_module.so");
    EXPECT_TRUE(free_library(module));
}

TEST(Modules, NamesMapToSharedObjects)
{
    sandbox box;
    const struct {
        const char16_t* name;
        bool loads;
    } cases[] = {
        {u"wq_test_module.dll", true},  // beside the programs, by the run path
        {u"wq_test_module", true},      // no extension takes ".so"
        {u"wq_test_module.so", true},
        {u"wq_test_module.", false},    // the name without its dot: no such file
        {u"missing.dll", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.name));
        module_handle module = load_library(c.name);
        EXPECT_EQ(module != nullptr, c.loads) << last_module_error();
        if (module) {
            EXPECT_TRUE(free_library(module));
        } else {
            // A module that cannot be found has one error whatever form its name had, the empty
            // name included.
            EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
        }
    }
}

TEST(Modules, ModuleOutsideItsDriveIsRefused)
{
    sandbox box;
    std::string c = box.add_drive('C');
    // The link leads from the drive to the folder of the real module, so a file that could be
    // loaded is there and only the drive check stands in the way.
    fs::create_directory_symlink(fs::path(WQ_TEST_MODULE).parent_path(), c + "/outside");
    EXPECT_EQ(load_library(u"C:\\outside\\wq_test_module.dll"), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(load_library(u"C:\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\wq_test_module.dll"), nullptr);
}

TEST(Modules, OwnModuleAndProgramAreFoundByAddress)
{
    sandbox box;
    module_handle platform = module_of_address(reinterpret_cast<const void*>(&load_library));
    ASSERT_NE(platform, nullptr);
    std::u16string name = module_file_name(platform);
    // Only the last part is compared, since the folder depends on where the build stands: 17
    // characters are the separator and libwqplatform.so.
    EXPECT_EQ(name.substr(name.size() - 17), u"\\libwqplatform.so");

    std::u16string program = module_file_name(nullptr);
    EXPECT_EQ(program.substr(program.size() - 15), u"\\platform_tests");
    EXPECT_EQ(module_file_name(get_module_handle(nullptr)), program);
    EXPECT_EQ(get_module_handle(u"kernel32"), nullptr);

    int local = 0;
    EXPECT_EQ(module_of_address(&local), nullptr);
    int not_a_module = 0;
    // The address of a local variable belongs to no module, so it serves as a bad handle: the name
    // is empty and freeing it fails.
    EXPECT_EQ(module_file_name(&not_a_module), u"");
    EXPECT_FALSE(free_library(&not_a_module));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

// The platform library is loaded as the program's dependency, never by
// dlopen: the handle its address gives still looks its symbols up (each test
// runs in a process of its own, so nothing looked it up by name before).
TEST(Modules, ModuleLoadedAsADependencyLooksUpItsSymbolsByItsAddress)
{
    module_handle platform = module_of_address(reinterpret_cast<const void*>(&load_library));
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(get_proc_address(platform, "CreateActCtxW"), reinterpret_cast<void*>(&CreateActCtxW));
    EXPECT_EQ(get_proc_address(platform, "no_such_symbol"), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_PROC_NOT_FOUND);
    // The program's own handle as well.
    module_handle program = module_of_address(reinterpret_cast<const void*>(&logical_of));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(get_proc_address(program, "no_such_symbol"), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_PROC_NOT_FOUND);
}

TEST(Modules, FailedLoadIsReported)
{
    sandbox box;
    // The same file loads in an earlier test, so the failure comes from the injected dlopen error
    // alone. ENOMEM is not passed on as such but reported as ERROR_MOD_NOT_FOUND.
    wq::test::scoped_syscall_fault fault(&sys_calls::dlopen, 1, ENOMEM);
    EXPECT_EQ(load_library(as_dll(logical_of(WQ_TEST_MODULE))), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(last_module_error().empty());
}
