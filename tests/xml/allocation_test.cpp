// Allocation failure anywhere in loading, writing, copying or editing a
// document throws std::bad_alloc and leaves a tree that can still be read,
// written and released without leaks. The program replaces the global
// allocator so that the Nth allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "tests/fixtures/failing_allocator.h"
#include "tests/xml/xml_test_support.h"
#include "xml/xml_memory.h"
#include "xml/xml_model.h"

using wq::test::doc_ptr;
using wq::test::new_doc;
using wq::test::parsed;

namespace {

const char16_t* const sample =
    u"\uFEFF<?xml version=\"1.0\"?><KeyStore><Protection><KeySalt>c2FsdHNhbHRzYWx0</KeySalt>"
    u"<Password><Verification>dmVyaWZ5</Verification></Password></Protection><Keys>"
    u"<Key><KeyInfo keyid=\"{0123ABCD-4567-89EF-0123-456789ABCDEF}\" algorithm=\"AES\" strength=\"256\">"
    u"<Name>a rather long key name &amp; more</Name></KeyInfo><KeyData public=\"false\"><Secret>c2VjcmV0c2VjcmV0c2VjcmV0"
    u"</Secret></KeyData></Key><Key><KeyInfo keyid=\"{1}\"/></Key></Keys></KeyStore>";

// Runs step with the Nth allocation failing, for N = 0, 1, ... until it
// runs through; each failure must be a std::bad_alloc and must leave doc
// usable. Returns how many allocations the step made.
long fail_each_allocation(WQ_xml_doc& doc, const std::function<void()>& step)
{
    for (long n = 0;; ++n) {
        // Every block comes from the allocator, none from what the model keeps.
        WQXML_release_kept_blocks();
        wq::test::fail_nth_allocation(n + 1, false);
        bool failed = false;
        try {
            step();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const bool hit = wq::test::allocation_failure_happened() && failed;
        wq::test::stop_failing_allocations();
        if (!hit) {
            EXPECT_FALSE(failed);
            return n;
        }
        // What is left is a sound tree.
        char16_t* text = doc.to_string();
        doc.free_string(text);
    }
}

}  // namespace

TEST(XmlAllocation, LoadingWritingAndCopyingSurviveEveryFailure)
{
    doc_ptr doc = new_doc();
    // A tree takes its document's memory and that memory's pages: the
    // sample fits in two, a hundred times its keys need many more.
    EXPECT_GE(fail_each_allocation(*doc, [&] { EXPECT_EQ(doc->load_string(sample), 1); }), 2);
    std::u16string many = u"<Keys>";
    for (int i = 0; i < 100; ++i)
        many += u"<Key><KeyInfo keyid=\"{0123ABCD-4567-89EF-0123-456789ABCDEF}\"><Name>a rather long key name"
                u"</Name></KeyInfo><KeyData><Secret>c2VjcmV0c2VjcmV0c2VjcmV0</Secret></KeyData></Key>";
    many += u"</Keys>";
    EXPECT_GT(fail_each_allocation(*doc, [&] { EXPECT_EQ(doc->load_string(many.c_str()), 1); }), 6);

    ASSERT_EQ(doc->load_string(sample), 1);
    fail_each_allocation(*doc, [&] {
        char16_t* text = doc->to_string();
        doc->free_string(text);
    });
    fail_each_allocation(*doc, [&] {
        char16_t* text = doc->get_root()->get_all_text();
        doc->free_string(text);
    });

    doc_ptr copy = new_doc();
    fail_each_allocation(*copy, [&] { copy->copy(doc.get(), copy.get()); });
    EXPECT_TRUE(copy->get_root()->equals_deep(doc->get_root()));

    WQ_xml_node* keys = copy->get_root()->find_path(u"KeyStore/Keys");
    ASSERT_NE(keys, nullptr);
    fail_each_allocation(*copy, [&] { keys->copy_children(keys, keys, u"Key"); });
    fail_each_allocation(*copy, [&] { copy->get_root()->copy_node(keys, keys); });
}

TEST(XmlAllocation, EditingSurvivesEveryFailure)
{
    doc_ptr doc = parsed(u"<a/>");
    WQ_xml_node* a = doc->get_root()->get_child(0, nullptr);
    int round = 0;
    fail_each_allocation(*doc, [&] {
        // Enough attributes for the element to index their names.
        for (int i = 0; i < 40; ++i) {
            char16_t name[] = {u'n', char16_t(u'A' + i), 0};
            a->set_attribute(name, u"a value longer than the inner room");
        }
        a->set_text_xml(u"&lt;text&gt;");
        a->add_child(u"child")->set_attribute_xml(u"x", u"&amp;");
        a->get_child(round++ % 3, nullptr);
    });
    EXPECT_EQ(std::u16string(a->get_attribute_value(u"n0")), u"");
    EXPECT_EQ(std::u16string(a->get_attribute_value(u"nA")), u"a value longer than the inner room");
    EXPECT_EQ(std::u16string(a->get_text()), u"<text>");
}
