// The settings store on real hive files in a fresh sandbox root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/linux/sys_calls.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/syscall_fault.h"

using namespace wq::platform::registry;
using wq::platform::to_utf8;
using wq::test::read_host_file;
using wq::test::sandbox;
using wq::test::write_host_file;
using namespace std::string_literals;

namespace {

// Checks the settings store end to end: tests write values and read them back through keys or as
// raw file bytes, or put a hand-made hive in place and open that. Tests that touch files start
// with a new sandbox, whose registry folder holds one machine hive and a file per user. An open
// key answers from the state at its opening, so a later write shows only after opening again.
// Results are returned as error codes, not through the last error. A damaged hive is refused as a
// whole, and a failed write must leave the old file.
std::string machine_file(const sandbox& box) { return box.path("registry/HKEY_LOCAL_MACHINE.reg"); }

// Reads a value in the usual two calls: a null buffer first, to learn the size, then a buffer of
// that size. Both calls must succeed, so this helper is for values that exist; missing values and
// short buffers are tested with query_value directly.
std::vector<uint8_t> query(const key& k, std::u16string_view name, DWORD& type)
{
    DWORD size = 0;
    EXPECT_EQ(k.query_value(name, &type, nullptr, &size), ERROR_SUCCESS);
    std::vector<uint8_t> data(size);
    EXPECT_EQ(k.query_value(name, &type, data.data(), &size), ERROR_SUCCESS);
    return data;
}

// Builds the stored form of a REG_SZ value: low byte first, then a two-byte terminator, so abc
// gives 61 00 62 00 63 00 00 00. Splitting by shifts keeps the result the same on a machine of
// either byte order.
std::vector<uint8_t> utf16le_z(std::u16string_view text)
{
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// Builds a whole hive file in UTF-16LE. The leading ff fe is the byte order mark that tells it
// from UTF-8, and unlike a registry string it has no terminator.
std::string utf16le_file(std::u16string_view text)
{
    std::string bytes("\xff\xfe");
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace

TEST(Registry, WrittenValuesReadBackWithTheirTypesAndBytes)
{
    sandbox box;
    const uint8_t blob[] = {0, 1, 0xfe, 0xff, 0x7f};
    // Two strings, a and b, with a terminator after each and one more to end the list: 2 + 2 + 2 +
    // 2 + 2 = 10 bytes.
    const uint8_t multi[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    ASSERT_EQ(write_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir", u"C:\\Program Files\\\"Q\""),
              ERROR_SUCCESS);
    ASSERT_EQ(write_dword(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"Level", 0x0000000a), ERROR_SUCCESS);
    ASSERT_EQ(write_value(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"Blob", REG_BINARY, blob, sizeof blob),
              ERROR_SUCCESS);
    ASSERT_EQ(write_value(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"List", REG_MULTI_SZ, multi,
                          sizeof multi),
              ERROR_SUCCESS);
    ASSERT_EQ(write_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"", u"default"), ERROR_SUCCESS);
    // A line break would split a line of the text file, and the last character needs a surrogate
    // pair in UTF-16, so this value tries both against the line-based format.
    ASSERT_EQ(write_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"Lines", u"one\ntwo \U0001F511"),
              ERROR_SUCCESS);

    key k;
    // Paths and names ignore case.
    ASSERT_EQ(open_key(root_key::local_machine, u"software\\HARLUNE\\velloria", KEY_READ | KEY_WOW64_64KEY, k),
              ERROR_SUCCESS);
    const struct {
        const char16_t* name;
        DWORD type;
        std::vector<uint8_t> data;
    } cases[] = {
        {u"installdir", REG_SZ, utf16le_z(u"C:\\Program Files\\\"Q\"")},
        {u"Level", REG_DWORD, {0x0a, 0, 0, 0}},
        {u"Blob", REG_BINARY, {blob, blob + sizeof blob}},
        {u"List", REG_MULTI_SZ, {multi, multi + sizeof multi}},
        {u"", REG_SZ, utf16le_z(u"default")},
        {u"Lines", REG_SZ, utf16le_z(u"one\ntwo \U0001F511")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.name));
        DWORD type = 0;
        EXPECT_EQ(query(k, c.name, type), c.data);
        EXPECT_EQ(type, c.type);
    }
    // The file stays in the export text form.
    std::string text = read_host_file(machine_file(box));
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harlune\\Velloria]\n"), std::string::npos);
    // Once the C++ escapes are undone, this looks for a doubled backslash wherever the value has
    // one and a backslash before each quote inside the value.
    EXPECT_NE(text.find("\"InstallDir\"=\"C:\\\\Program Files\\\\\\\"Q\\\"\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Level\"=dword:0000000a\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Blob\"=hex:00,01,fe,ff,7f\n"), std::string::npos);
}

TEST(Registry, QueryValueAnswersAsRegQueryValueEx)
{
    sandbox box;
    ASSERT_EQ(write_string(root_key::current_user, u"Software\\A", u"Text", u"abc"), ERROR_SUCCESS);
    key k;
    ASSERT_EQ(open_key(root_key::current_user, u"Software\\A", KEY_QUERY_VALUE, k), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(k.query_value(u"Text", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);  // three characters and the terminator
    EXPECT_EQ(type, REG_SZ);

    uint8_t small[4] = {0xcc, 0xcc, 0xcc, 0xcc};
    size = sizeof small;
    // A short buffer gives ERROR_MORE_DATA and the size is raised from 4 to the 8 that are needed,
    // so the caller can allocate and ask again.
    EXPECT_EQ(k.query_value(u"Text", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);

    uint8_t exact[8];
    size = sizeof exact;
    EXPECT_EQ(k.query_value(u"Text", nullptr, exact, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(exact, "a\0b\0c\0\0\0", 8), 0);

    EXPECT_EQ(k.query_value(u"Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k.query_value(u"@", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);  // "@" is a name, not the default
    EXPECT_EQ(k.query_value(u"Text", &type, exact, nullptr), ERROR_INVALID_PARAMETER);

    key other;
    EXPECT_EQ(open_key(root_key::current_user, u"Software\\B", KEY_READ, other), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(other.is_open());
    EXPECT_EQ(open_key(root_key::current_user, u"\\Software\\A", KEY_READ, other), ERROR_BAD_PATHNAME);
    // No machine hive has been written in this sandbox: a missing hive file reads as a missing
    // key, not as a damaged store.
    EXPECT_EQ(open_key(root_key::local_machine, u"Software", KEY_READ, other), ERROR_FILE_NOT_FOUND);

    std::u16string text;
    DWORD number = 0;
    EXPECT_EQ(read_string(root_key::current_user, u"Software\\A", u"Text", text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"abc");
    // The typed readers do not convert: a string under the name is an error for read_dword,
    // whatever its text.
    EXPECT_EQ(read_dword(root_key::current_user, u"Software\\A", u"Text", number), ERROR_UNSUPPORTED_TYPE);
}

TEST(Registry, ReadsHandWrittenHivesInBothEncodings)
{
    // Collects forms that a person or another tool may produce: CRLF line ends, a comment,
    // upper-case hex digits, a hex value continued on an indented line and an empty one. The last
    // section has no values but must still exist as a key.
    const std::u16string body =
        u"Windows Registry Editor Version 5.00\r\n"
        u"\r\n"
        u"; a comment\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Harlune\\Velloria]\r\n"
        u"\"FipsMode\"=\"1\"\r\n"
        u"@=\"root \\\\ \\\"quoted\\\"\"\r\n"
        u"\"Count\"=dword:FFFFFFFE\r\n"
        u"\"Wrapped\"=hex(7):61,00,00,00,\\\r\n"
        u"  62,00,00,00,00,00\r\n"
        u"\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        u"\"Empty\"=hex:\r\n"
        u"\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Harlune\\Velloria\\Sub]\r\n";
    for (bool utf16 : {false, true}) {
        SCOPED_TRACE(utf16 ? "UTF-16LE" : "UTF-8");
        sandbox box;
        write_host_file(machine_file(box), utf16 ? utf16le_file(body) : "\xef\xbb\xbf" + to_utf8(body));
        key k;
        ASSERT_EQ(open_key(root_key::local_machine, u"Software\\Harlune\\Velloria", KEY_READ, k), ERROR_SUCCESS);
        std::u16string text;
        ASSERT_EQ(read_string(root_key::local_machine, u"Software\\Harlune\\Velloria", u"FipsMode", text), ERROR_SUCCESS);
        EXPECT_EQ(text, u"1");
        ASSERT_EQ(read_string(root_key::local_machine, u"Software\\Harlune\\Velloria", u"", text), ERROR_SUCCESS);
        EXPECT_EQ(text, u"root \\ \"quoted\"");
        DWORD number = 0;
        ASSERT_EQ(read_dword(root_key::local_machine, u"Software\\Harlune\\Velloria", u"Count", number), ERROR_SUCCESS);
        EXPECT_EQ(number, 0xfffffffeu);
        DWORD type = 0;
        // The trailing backslash joins the next line, so 4 + 6 bytes make one value of 10. The
        // number in hex(7) is the type, REG_MULTI_SZ; hex(b) below is 11, REG_QWORD, and plain hex
        // is REG_BINARY.
        EXPECT_EQ(query(k, u"Wrapped", type), (std::vector<uint8_t>{0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}));
        EXPECT_EQ(type, REG_MULTI_SZ);
        EXPECT_EQ(query(k, u"Q", type).size(), 8u);
        EXPECT_EQ(type, REG_QWORD);
        EXPECT_TRUE(query(k, u"Empty", type).empty());
        EXPECT_EQ(type, REG_BINARY);
        std::u16string name;
        EXPECT_EQ(k.enum_subkey(0, name), ERROR_SUCCESS);
        EXPECT_EQ(name, u"Sub");
        EXPECT_EQ(k.enum_subkey(1, name), ERROR_NO_MORE_ITEMS);

        // A write keeps the file's encoding and every value already there.
        ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\Harlune\\Velloria", u"New", 7), ERROR_SUCCESS);
        std::string after = read_host_file(machine_file(box));
        // Compares two booleans: the mark must be there after the write exactly when the file had
        // it before.
        EXPECT_EQ(after.substr(0, 2) == "\xff\xfe", utf16);
        // Opened again because a key keeps the state it was opened with; the old one would not
        // show what the write did.
        ASSERT_EQ(open_key(root_key::local_machine, u"Software\\Harlune\\Velloria", KEY_READ, k), ERROR_SUCCESS);
        EXPECT_EQ(query(k, u"Wrapped", type).size(), 10u);
        EXPECT_EQ(type, REG_MULTI_SZ);
        ASSERT_EQ(read_string(root_key::local_machine, u"Software\\Harlune\\Velloria", u"", text), ERROR_SUCCESS);
        EXPECT_EQ(text, u"root \\ \"quoted\"");
        ASSERT_EQ(open_key(root_key::local_machine, u"Software\\Harlune\\Velloria\\Sub", KEY_READ, k), ERROR_SUCCESS);
    }
}

TEST(Registry, MalformedHiveIsRefusedWholeAndNotOverwritten)
{
    // A correct start with one key and one value. Bad lines are put after it, so a reader that
    // stopped at the error and kept what came before would find the key and fail the test.
    const char* const valid_head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Good\"=\"1\"\n";
    // The entry with a zero character gives its length, 9, because a plain literal would end at
    // the zero: seven characters for the assignment, then the zero and the line end.
    const std::string cases[] = {
        "",                                                        // empty file
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n",           // other header
        "\"Good\"=\"1\"\n",                                        // no header
        std::string(valid_head) + "\"Bad\"=\"unterminated\n",      // open string
        std::string(valid_head) + "\"Bad\"=\"a\\qb\"\n",           // unknown escape
        std::string(valid_head) + "\"Bad\"=dword:123456789\n",     // nine digits
        std::string(valid_head) + "\"Bad\"=dword:12g4\n",          // not hex
        std::string(valid_head) + "\"Bad\"=hex:1,2,345\n",         // three-digit byte
        std::string(valid_head) + "\"Bad\"=hex(zz):00\n",          // bad type
        std::string(valid_head) + "\"Bad\"=hex:00,\\\n",           // continued past the end
        std::string(valid_head) + "\"Bad\"=-\n",                   // deletion
        std::string(valid_head) + "[-HKEY_LOCAL_MACHINE\\Software\\A]\n",
        std::string(valid_head) + "[HKEY_USERS\\S-1-5-18\\Software]\n",  // another hive's section
        std::string(valid_head) + "[HKEY_LOCAL_MACHINE\\Software\\A\n",  // no closing bracket
        std::string(valid_head) + "[HKEY_LOCAL_MACHINE\\\\A]\n",         // empty key name
        std::string(valid_head) + "garbage\n",
        std::string(valid_head) + "\"Bad\"=\"x\" trailing\n",
        std::string(valid_head) + std::string("\"A\"=\"x\"\0\n", 9),  // a zero character
        "\xff\xfe" "W\0i\0n",                                      // odd UTF-16 length
        std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\") + std::string(300, 'k') + "]\n",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 120));
        sandbox box;
        write_host_file(machine_file(box), bytes);
        key k;
        EXPECT_EQ(open_key(root_key::local_machine, u"Software\\A", KEY_READ, k), ERROR_BADDB);
        // The root is refused too, so a caller cannot take a damaged hive for an empty one.
        EXPECT_EQ(open_key(root_key::local_machine, u"", KEY_READ, k), ERROR_BADDB);
        EXPECT_FALSE(k.is_open());
        EXPECT_EQ(write_dword(root_key::local_machine, u"Software\\A", u"X", 1), ERROR_BADDB);
        EXPECT_EQ(read_host_file(machine_file(box)), bytes);
    }
}

TEST(Registry, DeepSectionIsRefusedWithoutExhaustingTheStack)
{
    sandbox box;
    std::string path;
    // Makes 100000 nested names in a path of 200000 characters. Code that descended one call per
    // level could run out of stack, so such a path has to be refused before or without that
    // descent.
    for (int i = 0; i < 100000; ++i) path += "\\k";
    write_host_file(machine_file(box), "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE" + path + "]\n");
    key k;
    EXPECT_EQ(open_key(root_key::local_machine, u"k", KEY_READ, k), ERROR_BADDB);
}

TEST(Registry, ReaderSeesEachWriteAndKeysKeepTheirSnapshot)
{
    sandbox box;
    ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\A", u"N", 1), ERROR_SUCCESS);
    key before;
    ASSERT_EQ(open_key(root_key::local_machine, u"Software\\A", KEY_READ, before), ERROR_SUCCESS);
    // The values are written as eight hex digits, so the file keeps its size from one round to the
    // next, and the writes follow fast. A reader that noticed changes only by size or a coarse
    // time stamp would return an old number.
    for (DWORD n = 2; n <= 5; ++n) {
        ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\A", u"N", n), ERROR_SUCCESS);
        DWORD seen = 0;
        EXPECT_EQ(read_dword(root_key::local_machine, u"Software\\A", u"N", seen), ERROR_SUCCESS);
        EXPECT_EQ(seen, n);
    }
    // A file replaced by hand with the same size is seen too.
    write_host_file(machine_file(box),
                    "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"N\"=dword:00000009\n");
    DWORD seen = 0;
    EXPECT_EQ(read_dword(root_key::local_machine, u"Software\\A", u"N", seen), ERROR_SUCCESS);
    EXPECT_EQ(seen, 9u);

    DWORD type = 0;
    // Still 1 after four writes and a replacement by hand: an open key answers from its snapshot.
    EXPECT_EQ(query(before, u"N", type), (std::vector<uint8_t>{1, 0, 0, 0}));
    key sub;
    ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\A\\Later", u"N", 1), ERROR_SUCCESS);
    // Subkeys are looked up in the snapshot as well, so a key made after the opening is not found
    // through it; opening from the root would find it.
    EXPECT_EQ(open_subkey(before, u"Later", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, UsersRootListsTheHivesThatExist)
{
    sandbox box;
    const std::u16string me = wq::platform::current_user_sid();
    ASSERT_EQ(write_dword(root_key::current_user, u"Software\\Harlune\\Brantal\\Logging", u"EnableUserModeTrace", 1),
              ERROR_SUCCESS);
    ASSERT_EQ(write_dword(root_key::users, u"S-1-5-18\\Software\\Harlune\\Brantal\\Logging", u"EnableUserModeTrace", 0),
              ERROR_SUCCESS);
    // Two files that must not be listed: one has the right ending but no SID for a name, the other
    // has a SID but the wrong ending.
    write_host_file(box.path("registry/users/not-a-sid.reg"), "Windows Registry Editor Version 5.00\n");
    write_host_file(box.path("registry/users/S-1-5-18.txt"), "");

    key users;
    ASSERT_EQ(open_key(root_key::users, u"", KEY_ENUMERATE_SUB_KEYS, users), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    std::u16string name;
    for (DWORD i = 0; users.enum_subkey(i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
    std::vector<std::u16string> expected = {me, u"S-1-5-18"};
    // Where the current user's SID falls depends on the account the test runs under, so the
    // expected names are sorted and not written in a fixed order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    for (const auto& sid : names) {
        SCOPED_TRACE(to_utf8(sid));
        key logging;
        ASSERT_EQ(open_subkey(users, sid + u"\\Software\\Harlune\\Brantal\\Logging", KEY_QUERY_VALUE, logging),
                  ERROR_SUCCESS);
        DWORD type = 0;
        EXPECT_EQ(query(logging, u"EnableUserModeTrace", type)[0], sid == me ? 1 : 0);
    }
    // The current user's hive is the same one under both roots.
    DWORD on = 0;
    EXPECT_EQ(read_dword(root_key::users, me + u"\\Software\\Harlune\\Brantal\\Logging", u"EnableUserModeTrace", on),
              ERROR_SUCCESS);
    EXPECT_EQ(on, 1u);

    key k;
    EXPECT_EQ(open_key(root_key::users, u"S-1-5-20\\Software", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open_key(root_key::users, u"S-1-5-20", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    // The first part of a path below users picks a hive, and this one is no SID. It must not be
    // turned into a file name, or it would climb out of the folder that holds the user hives.
    EXPECT_EQ(open_key(root_key::users, u"..\\..\\registry\\HKEY_LOCAL_MACHINE", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(write_dword(root_key::users, u"../x\\Software", u"N", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(write_dword(root_key::users, u"", u"N", 1), ERROR_ACCESS_DENIED);
}

TEST(Registry, SubkeysEnumerateInUpperCaseOrderAndDeleteWithTheirTree)
{
    sandbox box;
    // Creating Gamma\Deep makes Gamma on the way; it is not created by itself.
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"Gamma\\Deep"})
        ASSERT_EQ(create_key(root_key::local_machine, std::u16string(u"Software\\") + name), ERROR_SUCCESS);
    key k;
    ASSERT_EQ(open_key(root_key::local_machine, u"Software", KEY_READ, k), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    std::u16string name;
    for (DWORD i = 0; k.enum_subkey(i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
    // Order by upper-case form puts beta between Alpha and Gamma. The underscore is above Z but
    // below a, so it comes last here, where a lower-case comparison would put it first.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"Gamma", u"_under"}));

    EXPECT_EQ(delete_key(root_key::local_machine, u"software\\GAMMA"), ERROR_SUCCESS);
    EXPECT_EQ(open_key(root_key::local_machine, u"Software\\Gamma\\Deep", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(delete_key(root_key::local_machine, u"Software\\Gamma"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(delete_key(root_key::local_machine, u""), ERROR_ACCESS_DENIED);

    ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\Alpha", u"N", 1), ERROR_SUCCESS);
    EXPECT_EQ(delete_value(root_key::local_machine, u"Software\\Alpha", u"n"), ERROR_SUCCESS);
    EXPECT_EQ(delete_value(root_key::local_machine, u"Software\\Alpha", u"N"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(delete_value(root_key::local_machine, u"Software\\Nothing", u"N"), ERROR_FILE_NOT_FOUND);
    // The emptied key stays.
    EXPECT_EQ(open_key(root_key::local_machine, u"Software\\Alpha", KEY_READ, k), ERROR_SUCCESS);
}

TEST(Registry, ConcurrentWritersKeepEachOthersValues)
{
    sandbox box;
    // Six threads write 15 values each under distinct names, so 90 must be there at the end. A
    // write rewrites the whole hive, and without a lock around reading and replacing it one thread
    // could drop another's value.
    constexpr int writers = 6, each = 15;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            for (int i = 0; i < each; ++i) {
                std::u16string name = wq::platform::from_utf8("w" + std::to_string(w) + "_" + std::to_string(i));
                EXPECT_EQ(write_dword(root_key::local_machine, u"Software\\Race", name, static_cast<DWORD>(i)),
                          ERROR_SUCCESS);
            }
        });
    for (auto& t : threads) t.join();
    key k;
    ASSERT_EQ(open_key(root_key::local_machine, u"Software\\Race", KEY_READ, k), ERROR_SUCCESS);
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    DWORD count = 0;
    while (k.enum_value(count, name, type, data) == ERROR_SUCCESS) ++count;
    EXPECT_EQ(count, static_cast<DWORD>(writers * each));
    EXPECT_FALSE(std::filesystem::exists(machine_file(box) + ".tmp"));
}

TEST(Registry, FailedWriteKeepsThePreviousHive)
{
    // Covers three steps of saving: filling the temporary file, flushing it and renaming it over
    // the hive. A failure at any of them must leave the old hive in place.
    const struct {
        const char* what;
        int error;
        DWORD expected;
    } cases[] = {{"write", ENOSPC, ERROR_DISK_FULL}, {"fsync", EIO, ERROR_READ_FAULT}, {"rename", EACCES, ERROR_ACCESS_DENIED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox box;
        ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\A", u"N", 1), ERROR_SUCCESS);
        std::string before = read_host_file(machine_file(box));
        DWORD result = 0;
        if (std::string(c.what) == "write") {
            wq::test::scoped_syscall_fault fault(&wq::platform::sys_calls::write, 1, c.error);
            result = write_dword(root_key::local_machine, u"Software\\A", u"N", 2);
        } else if (std::string(c.what) == "fsync") {
            wq::test::scoped_syscall_fault fault(&wq::platform::sys_calls::fsync, 1, c.error);
            result = write_dword(root_key::local_machine, u"Software\\A", u"N", 2);
        } else {
            wq::test::scoped_syscall_fault fault(&wq::platform::sys_calls::renameat, 1, c.error);
            result = write_dword(root_key::local_machine, u"Software\\A", u"N", 2);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(read_host_file(machine_file(box)), before);
        EXPECT_FALSE(std::filesystem::exists(machine_file(box) + ".tmp"));
        DWORD n = 0;
        EXPECT_EQ(read_dword(root_key::local_machine, u"Software\\A", u"N", n), ERROR_SUCCESS);
        EXPECT_EQ(n, 1u);
    }
}

TEST(Registry, NamesThatCannotStandOnOneLineAreRefused)
{
    sandbox box;
    EXPECT_EQ(write_dword(root_key::local_machine, u"Software\\A", u"two\nlines", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(write_dword(root_key::local_machine, u"Software\\A\rB", u"N", 1), ERROR_INVALID_PARAMETER);
    // 256 characters is one over the 255 that Windows allows for a key name.
    EXPECT_EQ(write_dword(root_key::local_machine, u"Software\\" + std::u16string(256, u'k'), u"N", 1),
              ERROR_INVALID_PARAMETER);
    // Brackets, quotes and backslashes in names are carried.
    ASSERT_EQ(write_dword(root_key::local_machine, u"Software\\a]b [c]", u"q\"u\\v", 1), ERROR_SUCCESS);
    DWORD n = 0;
    // The section line holds more than one closing bracket, so a reader must end the name at the
    // last one, not at the first.
    EXPECT_EQ(read_dword(root_key::local_machine, u"Software\\a]b [c]", u"q\"u\\v", n), ERROR_SUCCESS);
    EXPECT_EQ(n, 1u);
}

TEST(Registry, UserHiveSectionsMayNameTheCurrentUser)
{
    sandbox box;
    const std::u16string me = wq::platform::current_user_sid();
    // One section names the hive by HKEY_CURRENT_USER and the other by the SID under HKEY_USERS.
    // Both belong to this hive, and each value is then read through the matching root.
    write_host_file(user_hive_file(me),
                    "Windows Registry Editor Version 5.00\n"
                    "[HKEY_CURRENT_USER\\Software\\Wequin International\\General\\Language]\n"
                    "\"PreferredLanguage\"=dword:00000407\n"
                    "[HKEY_USERS\\" + to_utf8(me) + "\\Software\\Harlune\\Brantal\\Logging]\n"
                    "\"EnableUserModeTrace\"=dword:00000001\n");
    DWORD language = 0, trace = 0;
    EXPECT_EQ(read_dword(root_key::current_user, u"Software\\Wequin International\\General\\Language",
                         u"PreferredLanguage", language),
              ERROR_SUCCESS);
    EXPECT_EQ(language, 0x407u);
    EXPECT_EQ(read_dword(root_key::users, me + u"\\Software\\Harlune\\Brantal\\Logging", u"EnableUserModeTrace", trace),
              ERROR_SUCCESS);
    EXPECT_EQ(trace, 1u);
    // Another user's name in this hive is not this hive's.
    write_host_file(user_hive_file(me), "Windows Registry Editor Version 5.00\n[HKEY_USERS\\S-1-5-18\\Software]\n");
    key k;
    // A section for another SID is not just skipped: it makes the whole hive count as damaged,
    // also for this user's own keys.
    EXPECT_EQ(open_key(root_key::current_user, u"Software", KEY_READ, k), ERROR_BADDB);
}

TEST(Registry, SplitRootNamesEveryRootForm)
{
    // HKLMX begins with the letters of a short form but is no root, so the first part must be
    // compared as a whole. A root alone gives an empty path.
    const struct {
        const char16_t* in;
        bool ok;
        root_key root;
        const char16_t* path;
    } cases[] = {
        {u"HKEY_LOCAL_MACHINE\\Software\\X", true, root_key::local_machine, u"Software\\X"},
        {u"hklm\\Software", true, root_key::local_machine, u"Software"},
        {u"HKCU", true, root_key::current_user, u""},
        {u"HKEY_USERS\\S-1-5-18", true, root_key::users, u"S-1-5-18"},
        {u"HKEY_CLASSES_ROOT\\x", false, root_key::local_machine, u""},
        {u"HKLMX\\y", false, root_key::local_machine, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.in));
        root_key root = root_key::local_machine;
        std::u16string path;
        ASSERT_EQ(split_root(c.in, root, path), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(path, c.path);
    }
}

namespace {

// Everything a reader sees below a key, depth first.
std::string dump(const key& k, const std::string& indent = "")
{
    std::string out;
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; k.enum_value(i, name, type, data) == ERROR_SUCCESS; ++i) {
        out += indent + "value " + to_utf8(name) + " " + std::to_string(type) + " " +
               std::string(data.begin(), data.end()) + "\n";
        DWORD size = 0;
        EXPECT_EQ(k.query_value(name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, data.size());
    }
    for (DWORD i = 0; k.enum_subkey(i, name) == ERROR_SUCCESS; ++i) {
        key child;
        EXPECT_EQ(open_subkey(k, name, KEY_READ, child), ERROR_SUCCESS);
        out += indent + "key " + to_utf8(name) + "\n" + dump(child, indent + "  ");
    }
    return out;
}

}  // namespace

TEST(Registry, RepeatedSectionsAndValuesReadAsOneKeyWithTheLastValueInTheFirstPlace)
{
    sandbox box;
    // Software\B appears twice in different case, with x and y set in both. Software\a exists only
    // through a deeper section, and "a b" is its neighbour: a space sorts before a backslash, so
    // comparing whole paths as text would put it between a and its subkeys.
    write_host_file(machine_file(box),
                    "Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\B]\n\"x\"=dword:00000001\n\"Y\"=\"first\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\a\\deep\\deeper]\n\"z\"=dword:00000003\n\n"
                    "[HKEY_LOCAL_MACHINE\\software\\b]\n\"y\"=\"second\"\n\"w\"=hex:41,42\n\"X\"=dword:00000002\n\n"
                    "[HKEY_LOCAL_MACHINE]\n@=\"root\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\a b]\n");
    key b;
    ASSERT_EQ(open_key(root_key::local_machine, u"SOFTWARE\\b", KEY_READ, b), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; b.enum_value(i, name, type, data) == ERROR_SUCCESS; ++i) names.push_back(name);
    // First spelling and first place are kept, so the second section adds only w to the list,
    // while x becomes 2 and Y becomes "second".
    EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"Y", u"w"}));
    EXPECT_EQ(query(b, u"X", type), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(query(b, u"y", type), utf16le_z(u"second"));
    EXPECT_EQ(b.query_value(u"v", &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    // Keys named only as the parents of deeper ones exist, without values.
    key deep;
    ASSERT_EQ(open_key(root_key::local_machine, u"Software\\A\\Deep", KEY_READ, deep), ERROR_SUCCESS);
    EXPECT_EQ(deep.enum_value(0, name, type, data), ERROR_NO_MORE_ITEMS);
    key deeper;
    ASSERT_EQ(open_subkey(deep, u"DEEPER", KEY_READ, deeper), ERROR_SUCCESS);
    EXPECT_EQ(query(deeper, u"z", type), (std::vector<uint8_t>{3, 0, 0, 0}));
    // Two of these, dee and Soft, are only beginnings of existing names; a lookup that compared
    // prefixes would find them.
    for (const char16_t* missing : {u"Software\\a\\dee", u"Software\\a\\deep\\deeper\\x", u"Software\\c", u"Soft"}) {
        SCOPED_TRACE(to_utf8(missing));
        EXPECT_EQ(open_key(root_key::local_machine, missing, KEY_READ, deep), ERROR_FILE_NOT_FOUND);
    }

    // What readers see is what a writer, which rewrites the hive, keeps.
    key root;
    ASSERT_EQ(open_key(root_key::local_machine, u"", KEY_READ, root), ERROR_SUCCESS);
    std::string before = dump(root);
    // The s suffix makes a std::string that keeps the zero bytes; a plain literal would end at the
    // first. The numbers after the names are types: 1 is REG_SZ, 3 REG_BINARY and 4 REG_DWORD.
    EXPECT_EQ(before,
              "value  1 r\0o\0o\0t\0\0\0\n"
              "key Software\n"
              "  key a\n    key deep\n      key deeper\n        value z 4 \3\0\0\0\n"
              "  key a b\n"
              "  key B\n    value x 4 \2\0\0\0\n    value Y 1 s\0e\0c\0o\0n\0d\0\0\0\n    value w 3 AB\n"s);
    ASSERT_EQ(write_dword(root_key::local_machine, u"Other", u"n", 1), ERROR_SUCCESS);
    ASSERT_EQ(open_key(root_key::local_machine, u"", KEY_READ, root), ERROR_SUCCESS);
    std::string after = before;
    // Other sorts before Software, so its text belongs just before that key; nothing else may
    // change when the hive is rewritten.
    after.insert(after.find("key Software"), "key Other\n  value n 4 \1\0\0\0\n"s);
    EXPECT_EQ(dump(root), after);
}
