// Documents in real files of a sandbox drive: the UTF-16LE form that is
// written, the encodings that are read, and failures of opening, reading
// and writing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "tests/fixtures/sandbox.h"
#include "tests/fixtures/syscall_fault.h"
#include "tests/xml/xml_test_support.h"
#include "xml/xml_model.h"
#include "xml/xml_syntax.h"

using wq::platform::file;
using wq::platform::sys_calls;
using wq::test::doc_ptr;
using wq::test::dump;
using wq::test::new_doc;
using wq::test::parsed;
using wq::test::read_host_file;
using wq::test::sandbox;
using wq::test::scoped_syscall_fault;
using wq::test::serialised;
using wq::test::u8;
using wq::test::write_host_file;

namespace {

constexpr const char16_t* doc_path = u"C:\\doc.xml";

std::string utf16le(const std::u16string& text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

class XmlFile : public testing::Test {
 protected:
    void SetUp() override { drive_ = box_.add_drive('C'); }
    std::string host(const std::string& name) const { return drive_ + "/" + name; }

    sandbox box_;
    std::string drive_;
};

}  // namespace

TEST_F(XmlFile, SavedFileIsUtf16LeWithTheMark)
{
    doc_ptr doc = new_doc();
    doc->create_new();
    EXPECT_EQ(doc->save_file(doc_path), 1);
    EXPECT_EQ(read_host_file(host("doc.xml")), std::string("\xff\xfe", 2) + utf16le(u"<?xml version=\"1.0\"?>"));

    WQ_xml_node* a = doc->get_root()->add_child(u"A");
    a->add_child(u"B")->set_text(u"caf\u00e9 \U0001F511");
    a->add_child(u"C")->set_attribute(u"n", u"1");
    EXPECT_EQ(doc->save_file(doc_path), 1);
    EXPECT_EQ(read_host_file(host("doc.xml")), utf16le(serialised(*doc)));

    doc_ptr back = new_doc();
    EXPECT_EQ(back->load_file(doc_path), 1);
    EXPECT_EQ(dump(back->get_root()), u"?xml(version=1.0)[A[B\"caf\u00e9 \U0001F511\",C(n=1)]]");
}

TEST_F(XmlFile, SavingReplacesALongerFile)
{
    write_host_file(host("doc.xml"), std::string(10000, 'x'));
    doc_ptr doc = parsed(u"<a/>");
    EXPECT_EQ(doc->save_file(doc_path), 1);
    EXPECT_EQ(read_host_file(host("doc.xml")), utf16le(serialised(*doc)));
}

TEST_F(XmlFile, DeclarationIsSavedAsReadWhileTheFileIsUtf16)
{
    doc_ptr doc = parsed(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\u00e9</a>");
    EXPECT_EQ(doc->save_file(doc_path), 1);
    doc_ptr back = new_doc();
    EXPECT_EQ(back->load_file(doc_path), 1);
    EXPECT_EQ(dump(back->get_root()), u"?xml(version=1.0,encoding=UTF-8)[a\"\u00e9\"]");
}

TEST_F(XmlFile, NothingIsSavedWithoutRootOrFile)
{
    doc_ptr doc = new_doc();
    EXPECT_EQ(doc->save_file(doc_path), 0);
    EXPECT_EQ(wq::platform::get_file_attributes(doc_path), wq::platform::INVALID_FILE_ATTRIBUTES);
    doc->create_new();
    file closed;
    EXPECT_EQ(doc->save_handle(closed), 0);
    EXPECT_EQ(doc->load_handle(closed), 0);
    EXPECT_EQ(doc->save_file(u"Q:\\no such drive.xml"), 0);
    EXPECT_EQ(doc->save_file(nullptr), 0);
}

TEST_F(XmlFile, FailedLoadsLeaveTheDocumentAsItWas)
{
    doc_ptr doc = parsed(u"<kept a='1'/>");
    const std::u16string before = dump(doc->get_root());
    write_host_file(host("empty.xml"), "");

    EXPECT_EQ(doc->load_file(u"C:\\missing.xml"), 0);
    EXPECT_EQ(doc->load_file(u"C:\\empty.xml"), 0);
    EXPECT_EQ(doc->load_file(nullptr), 0);
    EXPECT_EQ(dump(doc->get_root()), before);

    write_host_file(host("doc.xml"), std::string("\xff\xfe", 2) + utf16le(u"<other/>"));
    {
        scoped_syscall_fault fault(&sys_calls::read, 1, EIO);
        EXPECT_EQ(doc->load_file(doc_path), 0);
    }
    EXPECT_EQ(dump(doc->get_root()), before);
    EXPECT_EQ(doc->load_file(doc_path), 1);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[other]");
}

TEST_F(XmlFile, FailedWriteIsAFailedSave)
{
    doc_ptr doc = parsed(u"<a>t</a>");
    scoped_syscall_fault fault(&sys_calls::write, 1, ENOSPC, true);
    EXPECT_EQ(doc->save_file(doc_path), 0);
}

TEST_F(XmlFile, LoadHandleReadsTheWholeFileFromItsStart)
{
    write_host_file(host("doc.xml"), std::string("\xff\xfe", 2) + utf16le(u"<a>whole</a>"));
    file f = file::open(doc_path, wq::platform::access_read, wq::platform::share_read,
                        wq::platform::disposition::open_existing);
    ASSERT_TRUE(f.valid());
    char skipped[6];
    DWORD done = 0;
    ASSERT_TRUE(f.read(skipped, sizeof skipped, &done));
    doc_ptr doc = new_doc();
    EXPECT_EQ(doc->load_handle(f), 1);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[a\"whole\"]");
}

TEST_F(XmlFile, EncodingsOfLoadedFiles)
{
    const std::string mark("\xff\xfe", 2);
    const struct {
        const char* what;
        std::string bytes;
        const char16_t* tree;  // null: the load fails
    } cases[] = {
        {"UTF-16LE", mark + utf16le(u"<a>\u00e9\u4e2d</a>"), u"?xml(version=1.0)[a\"\u00e9\u4e2d\"]"},
        {"UTF-16LE, odd last byte", mark + utf16le(u"<a>t</a>") + "<", u"?xml(version=1.0)[a\"t\"]"},
        {"UTF-16LE, zero unit", mark + utf16le(std::u16string(u"<a/>\0<b/>", 9)), u"?xml(version=1.0)[a]"},
        {"only the mark", mark, u"?xml(version=1.0)"},
        {"UTF-8 declared", "<?xml version='1.0' encoding='utf-8'?><a>caf\xc3\xa9</a>",
         u"?xml(version=1.0,encoding=utf-8)[a\"caf\u00e9\"]"},
        {"UTF-8 with its mark", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>\xe2\x82\xac</a>",
         u"?xml(version=1.0,encoding=UTF-8)[a\"\u20ac\"]"},
        {"UTF-8 after a comment", "<!-- \xc3\xa9 --><?xml v='1' encoding='Utf-8'?><a>\xc3\xa9</a>",
         u"?xml(v=1,encoding=Utf-8)[a\"\u00e9\"]"},
        {"UTF-8 as an entity", "<?xml v='1' encoding='UTF&#45;8'?><a>\xc3\xa9</a>",
         u"?xml(v=1,encoding=UTF-8)[a\"\u00e9\"]"},
        {"ISO-8859-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xc3\xa9</a>",
         u"?xml(version=1.0,encoding=ISO-8859-1)[a\"caf\u00c3\u00a9\"]"},
        {"no declaration", "<a>caf\xc3\xa9</a>", u"?xml(version=1.0)[a\"caf\u00c3\u00a9\"]"},
        {"zero byte ends the text", std::string("<a>x</a>\0<b>", 12), u"?xml(version=1.0)[a\"x\"]"},
        {"zero first byte", std::string("\0<a/>", 5), u"?xml(version=1.0)"},
        {"declaration cut off", "<?xml version='1.0' encoding='UTF-8", nullptr},
        {"malformed 8-bit", "<a><b></a>", nullptr},
        {"one byte", "<", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_host_file(host("doc.xml"), c.bytes);
        doc_ptr doc = new_doc();
        const BOOL loaded = doc->load_file(doc_path);
        if (!c.tree) {
            EXPECT_EQ(loaded, 0);
            continue;
        }
        EXPECT_EQ(loaded, 1);
        ASSERT_NE(doc->get_root(), nullptr);
        EXPECT_EQ(u8(dump(doc->get_root())), u8(c.tree));
    }
}

TEST_F(XmlFile, FilesLargerThanTheLoaderReadsAreFailedLoads)
{
    // Zero bytes end an 8-bit text, so the file is "<a/>" and then nothing
    // but its size; it is made sparse, so the test writes little.
    doc_ptr doc = parsed(u"<kept/>");
    const struct {
        uint64_t size;
        BOOL loads;
    } cases[] = {
        {wq::xml::max_file_bytes + 1, 0},
        {uint64_t(1) << 33, 0},
        {wq::xml::max_file_bytes, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        write_host_file(host("big.xml"), "<a/>");
        ASSERT_EQ(::truncate(host("big.xml").c_str(), static_cast<off_t>(c.size)), 0);
        EXPECT_EQ(doc->load_file(u"C:\\big.xml"), c.loads);
        file f = file::open(u"C:\\big.xml", wq::platform::access_read, wq::platform::share_read,
                            wq::platform::disposition::open_existing);
        EXPECT_EQ(doc->load_handle(f), c.loads);
        EXPECT_EQ(dump(doc->get_root()), c.loads ? u"?xml(version=1.0)[a]" : u"?xml(version=1.0)[kept]");
    }
}
