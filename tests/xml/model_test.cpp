// The document model: attributes, children, path queries, copies,
// comparisons, ownership moves (also between documents), walks over trees
// deeper than any stack, and the memory the trees are carved from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wq_string.h"
#include "tests/xml/xml_test_support.h"
#include "xml/xml_memory.h"
#include "xml/xml_model.h"

using wq::test::all_text;
using wq::test::doc_ptr;
using wq::test::dump;
using wq::test::new_doc;
using wq::test::parsed;
using wq::test::serialised;
using wq::test::u8;

namespace {

WQ_xml_node* document_element(WQ_xml_doc& doc, const char16_t* name)
{
    doc.create_new();
    return doc.get_root()->add_child(name);
}

}  // namespace

TEST(XmlDocument, NewEmptyAndClearedDocuments)
{
    doc_ptr doc = new_doc();
    EXPECT_EQ(doc->get_root(), nullptr);
    EXPECT_EQ(serialised(*doc), u"\uFEFF");

    EXPECT_EQ(doc->create_new(), 1);
    ASSERT_NE(doc->get_root(), nullptr);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)");
    // One attribute and no children: no line break and no end tag.
    EXPECT_EQ(serialised(*doc), u"\uFEFF<?xml version=\"1.0\"?>");

    doc->get_root()->add_child(u"A");
    doc->clear();
    EXPECT_EQ(doc->get_root(), nullptr);
    doc->free_string(nullptr);
}

TEST(XmlNode, AttributesKeepOrderAndUniqueNamesIgnoringCase)
{
    doc_ptr doc = new_doc();
    WQ_xml_node* e = document_element(*doc, u"e");
    EXPECT_EQ(e->set_attribute(u"a", u"1"), 1);
    EXPECT_EQ(e->set_attribute(u"id", u"2"), 1);
    EXPECT_EQ(e->set_attribute(u"b", u"3"), 1);
    // Id replaces id in place and keeps the name as first written.
    EXPECT_EQ(e->set_attribute(u"Id", u"new"), 1);
    EXPECT_EQ(dump(e), u"e(a=1,id=new,b=3)");
    EXPECT_EQ(e->set_attribute(nullptr, u"x"), 0);
    e->set_attribute(u"n", nullptr);
    EXPECT_EQ(dump(e), u"e(a=1,id=new,b=3,n=)");

    // A missing attribute reads as "", never null.
    const char16_t* missing = e->get_attribute_value(u"nothing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(std::u16string(missing), u"");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"ID")), u"new");

    EXPECT_EQ(e->get_attribute(0, u"B")->get_value(), std::u16string(u"3"));
    EXPECT_EQ(e->get_attribute(1, u"b"), nullptr);
    EXPECT_EQ(std::u16string(e->get_attribute(2, nullptr)->get_name()), u"b");
    EXPECT_EQ(e->get_attribute(4, nullptr), nullptr);
    EXPECT_EQ(e->get_attribute(-1, nullptr), nullptr);

    e->remove_attribute(u"ID");
    e->remove_attribute(u"absent");
    e->remove_attribute(u"a");
    e->remove_attribute(u"n");
    EXPECT_EQ(dump(e), u"e(b=3)");
    e->set_attribute(u"c", u"4");
    EXPECT_EQ(dump(e), u"e(b=3,c=4)");

    // A value set from the attribute's own value.
    e->set_attribute(u"c", e->get_attribute_value(u"c"));
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"c")), u"4");
}

TEST(XmlNode, ManyAttributesStayUniqueAndOrdered)
{
    // Past a few dozen attributes the element looks names up by index; the
    // answers must not change.
    doc_ptr doc = new_doc();
    WQ_xml_node* e = document_element(*doc, u"e");
    for (int i = 0; i < 200; ++i) e->set_attribute(WQ_stringf(u"a%d", i).get_text(), u"v");
    for (int i = 0; i < 200; i += 3) e->set_attribute(WQ_stringf(u"A%d", i).get_text(), WQ_stringf(u"%d", i).get_text());
    for (int i = 1; i < 200; i += 3) e->remove_attribute(WQ_stringf(u"a%d", i).get_text());
    e->set_attribute(u"a1", u"back");

    int count = 0;
    while (e->get_attribute(count, nullptr)) ++count;
    EXPECT_EQ(count, 200 - 67 + 1);
    EXPECT_EQ(std::u16string(e->get_attribute(0, nullptr)->get_name()), u"a0");
    EXPECT_EQ(std::u16string(e->get_attribute(count - 1, nullptr)->get_name()), u"a1");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"a99")), u"99");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"a100")), u"");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"a101")), u"v");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"A1")), u"back");
}

TEST(XmlNode, TextAndEscapedText)
{
    doc_ptr doc = new_doc();
    WQ_xml_node* e = document_element(*doc, u"e");
    e->set_text(u"&<>\"'");
    WQ_string escaped;
    e->get_text_xml(escaped);
    EXPECT_EQ(escaped.view(), u"&amp;&lt;&gt;&quot;&#39;");

    e->set_text_xml(escaped.get_text());
    EXPECT_EQ(std::u16string(e->get_text()), u"&<>\"'");
    // Decoding the element's own text in place.
    e->set_text(u"a&amp;b");
    e->set_text_xml(e->get_text());
    EXPECT_EQ(std::u16string(e->get_text()), u"a&b");
    e->set_text(nullptr);
    EXPECT_EQ(std::u16string(e->get_text()), u"");
    e->get_text_xml(escaped);
    EXPECT_EQ(escaped.view(), u"");

    e->set_attribute_xml(u"v", u"&lt;&#65;&gt;");
    EXPECT_EQ(std::u16string(e->get_attribute_value(u"v")), u"<A>");
}

TEST(XmlNode, ChildrenByIndexAndName)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<r><Key n='1'/><Other/><key n='2'/><Key n='3'/></r>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* r = doc->get_root()->get_child(0, u"R");
    ASSERT_NE(r, nullptr);

    const struct {
        int index;
        const char16_t* name;
        const char16_t* expected;  // dump, or null for no child
    } cases[] = {
        {0, u"Key", u"Key(n=1)"}, {1, u"Key", u"key(n=2)"}, {2, u"KEY", u"Key(n=3)"}, {3, u"Key", nullptr},
        {1, nullptr, u"Other"},   {3, nullptr, u"Key(n=3)"}, {4, nullptr, nullptr},    {-1, u"Key", nullptr},
        {0, u"", nullptr},        {0, u"Ke", nullptr},       {2, u"key", u"Key(n=3)"}, {1, u"key", u"key(n=2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << (c.name ? u8(c.name) : "(null)"));
        WQ_xml_node* child = r->get_child(c.index, c.name);
        if (!c.expected) {
            EXPECT_EQ(child, nullptr);
        } else {
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(dump(child), c.expected);
        }
    }
}

// The one-pass walk meets the children and the attributes in the order the
// lookups by index do, and names compare as the lookups compare them.
TEST(XmlNode, WalkingChildrenAndAttributesInOnePass)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<r><Key n='1' B='x' c=''/><Other/><key n='2'/></r>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* r = doc->get_root()->get_child(0, u"r");
    ASSERT_NE(r, nullptr);
    std::vector<WQ_xml_node*> walked;
    for (WQ_xml_node* c = WQ_xml_first_child(r); c; c = WQ_xml_next_sibling(c)) walked.push_back(c);
    ASSERT_EQ(walked.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(walked[size_t(i)], r->get_child(i, nullptr));
    EXPECT_TRUE(WQ_xml_name_is(walked[2], u"KEY", 3));
    EXPECT_FALSE(WQ_xml_name_is(walked[2], u"Ke", 2));
    EXPECT_FALSE(WQ_xml_name_is(static_cast<WQ_xml_node*>(nullptr), u"Key", 3));
    EXPECT_EQ(WQ_xml_first_child(walked[1]), nullptr);

    std::u16string attributes;
    for (WQ_xml_attrib* a = WQ_xml_first_attribute(walked[0]); a; a = WQ_xml_next_attribute(a)) {
        attributes += a->get_name();
        attributes += u"=";
        attributes += a->get_value();
        attributes += u";";
    }
    EXPECT_EQ(attributes, u"n=1;B=x;c=;");
    WQ_xml_attrib* b = WQ_xml_next_attribute(WQ_xml_first_attribute(walked[0]));
    EXPECT_TRUE(WQ_xml_name_is(b, u"b", 1));
    EXPECT_EQ(WQ_xml_first_attribute(walked[1]), nullptr);
}

TEST(XmlNode, WalkingByIndexFollowsChangesOfTheChildren)
{
    doc_ptr doc = new_doc();
    WQ_xml_node* r = document_element(*doc, u"r");
    for (int i = 0; i < 5; ++i) r->add_child(u"k")->set_text(WQ_stringf(u"%d", i).get_text());
    EXPECT_EQ(std::u16string(r->get_child(3, u"k")->get_text()), u"3");

    // Taking out a child before the last position looked at.
    WQ_xml_node* second = r->get_child(1, u"k");
    r->remove_child(second);
    second->destroy();
    EXPECT_EQ(std::u16string(r->get_child(3, u"k")->get_text()), u"4");
    EXPECT_EQ(r->get_child(4, u"k"), nullptr);

    // Inserting an element of the same name in front.
    WQ_xml_node* moved = r->get_child(3, u"k");
    r->remove_child(moved);
    r->add_child(u"x");
    EXPECT_EQ(r->get_child(3, u"k"), nullptr);
    r->append_child(moved);
    EXPECT_EQ(std::u16string(r->get_child(3, u"k")->get_text()), u"4");
    EXPECT_EQ(std::u16string(r->get_child(2, u"K")->get_text()), u"3");
    EXPECT_EQ(std::u16string(r->get_child(4, nullptr)->get_text()), u"4");
}

TEST(XmlNode, PathQueries)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<KeyStore><Keys/><Keys><Key>second</Key></Keys></KeyStore>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* root = doc->get_root();

    const struct {
        const char16_t* path;
        const char16_t* found;        // text of find_path's answer; u"<self>" for the root
        const char16_t* first_found;  // the same for find_first_path
    } cases[] = {
        {u"KeyStore/Keys/Key", u"second", nullptr},
        {u"KEYSTORE/keys/KEY", u"second", nullptr},
        {u"KeyStore/Keys/Key/", u"second", nullptr},
        {u"", u"<self>", u"<self>"},
        {u"/", u"<self>", u"<self>"},
        {nullptr, u"<self>", u"<self>"},
        {u"KeyStore/Missing", nullptr, nullptr},
        {u"Keys", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? u8(c.path) : "(null)");
        auto describe = [&](WQ_xml_node* n) -> std::u16string {
            if (!n) return u"(none)";
            if (n == root) return u"<self>";
            return n->get_text();
        };
        EXPECT_EQ(describe(root->find_path(c.path)), c.found ? c.found : u"(none)");
        EXPECT_EQ(describe(root->find_first_path(c.path)), c.first_found ? c.first_found : u"(none)");
    }
    EXPECT_EQ(root->find_first_path(u"KeyStore/Keys"), root->get_child(0, nullptr)->get_child(0, nullptr));
}

TEST(XmlNode, FindDescendantAndByAttribute)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<r><A><X n='inner'/></A><X n='later'/><c id='1'/><c/><c id=''/></r>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* r = doc->get_root()->get_child(0, nullptr);
    ASSERT_NE(r->find_descendant(u"x"), nullptr);
    EXPECT_EQ(std::u16string(r->find_descendant(u"x")->get_attribute_value(u"n")), u"inner");
    EXPECT_EQ(r->find_descendant(u""), nullptr);
    EXPECT_EQ(r->find_descendant(nullptr), nullptr);
    EXPECT_EQ(r->find_descendant(u"r"), nullptr);
    EXPECT_EQ(doc->get_root()->find_descendant(u"R"), r);

    // The empty value matches the first child without the attribute.
    EXPECT_EQ(r->find_child_by_attribute(u"id", u""), r->get_child(0, u"A"));
    EXPECT_EQ(r->find_child_by_attribute(u"ID", u"1"), r->get_child(0, u"c"));
    EXPECT_EQ(r->find_child_by_attribute(u"n", u"LATER"), r->get_child(0, u"X"));
    EXPECT_EQ(r->find_child_by_attribute(u"id", u"2"), nullptr);
}

TEST(XmlNode, AllTextPrefersOwnTextThenChildrenInOrder)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<P><V>v</V><S>s</S><L><x>1</x><y/><z>2</z></L></P><E/>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* p = doc->get_root()->get_child(0, u"P");
    EXPECT_EQ(all_text(*doc, p), u"vs12");
    EXPECT_EQ(all_text(*doc, doc->get_root()), u"vs12");
    EXPECT_EQ(all_text(*doc, doc->get_root()->get_child(0, u"E")), u"");
    p->get_child(0, u"L")->set_text(u"own");
    EXPECT_EQ(all_text(*doc, p), u"vsown");
}

TEST(XmlNode, EqualsComparesNamesAndAttributesOnly)
{
    doc_ptr doc = new_doc();
    WQ_xml_node* r = document_element(*doc, u"r");
    auto make = [&](const char16_t* name, std::initializer_list<std::pair<const char16_t*, const char16_t*>> attrs) {
        WQ_xml_node* n = r->add_child(name);
        for (const auto& a : attrs) n->set_attribute(a.first, a.second);
        return n;
    };
    WQ_xml_node* a = make(u"k", {{u"x", u"1"}, {u"y", u"Two"}});
    WQ_xml_node* same = make(u"K", {{u"X", u"1"}, {u"y", u"two"}});
    WQ_xml_node* reordered = make(u"k", {{u"y", u"two"}, {u"x", u"1"}});
    WQ_xml_node* fewer = make(u"k", {{u"x", u"1"}});
    WQ_xml_node* other_name = make(u"j", {{u"x", u"1"}, {u"y", u"two"}});
    a->set_text(u"text");
    same->add_child(u"child");

    EXPECT_TRUE(a->equals(same));
    EXPECT_FALSE(a->differs(same));
    EXPECT_FALSE(a->equals(reordered));
    EXPECT_FALSE(a->equals(fewer));
    EXPECT_FALSE(fewer->equals(a));
    EXPECT_FALSE(a->equals(other_name));
    EXPECT_TRUE(a->differs(nullptr));
    EXPECT_FALSE(a->equals(nullptr));

    // equals_deep ignores text but wants the same children, pairwise.
    EXPECT_FALSE(a->equals_deep(same));
    a->add_child(u"CHILD")->set_text(u"different text");
    EXPECT_TRUE(a->equals_deep(same));
    same->get_child(0, nullptr)->set_attribute(u"z", u"1");
    EXPECT_FALSE(a->equals_deep(same));
    EXPECT_FALSE(a->equals_deep(nullptr));
}

TEST(XmlNode, DeepComparisonOfLoadedDocuments)
{
    const char16_t* text = u"<a><b x='1'><c/><d y='2'>t</d></b><e/></a>";
    doc_ptr one = parsed(text);
    doc_ptr two = parsed(text);
    EXPECT_TRUE(one->get_root()->equals_deep(two->get_root()));
    const struct {
        const char16_t* other;
    } differing[] = {
        {u"<a><b x='1'><c/><d y='3'>t</d></b><e/></a>"},
        {u"<a><b x='1'><c/><d y='2'>t</d></b></a>"},
        {u"<a><b x='1'><c/><d y='2'>t</d><e/></b></a>"},
        {u"<a><b x='1'><c/></b><d y='2'/><e/></a>"},
    };
    for (const auto& c : differing) {
        SCOPED_TRACE(u8(c.other));
        EXPECT_FALSE(one->get_root()->equals_deep(parsed(c.other)->get_root()));
    }
}

TEST(XmlNode, RemoveAppendAndDestroyKeepTreesSound)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<r><a><a1/></a><b/><c/></r><s/>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* r = doc->get_root()->get_child(0, u"r");
    WQ_xml_node* s = doc->get_root()->get_child(0, u"s");
    WQ_xml_node* a = r->get_child(0, u"a");
    WQ_xml_node* c = r->get_child(0, u"c");

    // A node that belongs to another parent is left alone.
    s->remove_child(a);
    r->remove_child(nullptr);
    EXPECT_EQ(dump(r), u"r[a[a1],b,c]");

    // The last child goes out and comes back at the end.
    r->remove_child(c);
    EXPECT_EQ(c->get_parent(), nullptr);
    EXPECT_EQ(dump(r), u"r[a[a1],b]");
    r->append_child(c);
    EXPECT_EQ(dump(r), u"r[a[a1],b,c]");

    // Appending a node that hangs elsewhere moves it.
    s->append_child(a);
    EXPECT_EQ(dump(r), u"r[b,c]");
    EXPECT_EQ(dump(s), u"s[a[a1]]");
    EXPECT_EQ(a->get_parent(), s);

    // Loops are refused: a node under itself or under its own descendant.
    a->append_child(a);
    a->append_child(s);
    a->get_child(0, nullptr)->append_child(a);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[r[b,c],s[a[a1]]]");
    r->append_child(nullptr);

    // Destroying a child still in place unlinks it first.
    r->get_child(0, u"b")->destroy();
    EXPECT_EQ(dump(r), u"r[c]");
    r->add_child(u"d");
    EXPECT_EQ(dump(r), u"r[c,d]");
    EXPECT_EQ(r->add_child(nullptr), nullptr);
}

TEST(XmlNode, CopyNodeAndChildren)
{
    bool loaded = false;
    doc_ptr source = parsed(u"<r><k id='1' x='y'><z/></k><j/><k id='2'><deep><er a='b'>e</er></deep></k></r>", &loaded);
    ASSERT_TRUE(loaded);
    WQ_xml_node* r = source->get_root()->get_child(0, nullptr);
    r->get_child(0, u"k")->set_text(u"t");
    doc_ptr target = new_doc();
    WQ_xml_node* to = document_element(*target, u"to");

    // Name, text and attributes, not the children.
    WQ_xml_node* copy = to->copy_node(r->get_child(0, u"k"), to);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_parent(), to);
    EXPECT_EQ(dump(to), u"to[k(id=1,x=y)\"t\"]");
    EXPECT_EQ(to->copy_node(nullptr, to), nullptr);
    EXPECT_EQ(to->copy_node(r, nullptr), nullptr);

    EXPECT_EQ(to->copy_children(r, to, u"K"), 1);
    EXPECT_EQ(dump(to), u"to[k(id=1,x=y)\"t\",k(id=1,x=y)\"t\"[z],k(id=2)[deep[er(a=b)\"e\"]]]");
    EXPECT_EQ(to->copy_children(nullptr, to, nullptr), 0);

    // Copying children into one of them, and into a descendant of the
    // source, copies each of them once, as they were before.
    WQ_xml_node* j = r->get_child(0, u"j");
    EXPECT_EQ(r->copy_children(r, j, nullptr), 1);
    EXPECT_EQ(dump(j), u"j[k(id=1,x=y)\"t\"[z],j,k(id=2)[deep[er(a=b)\"e\"]]]");
    EXPECT_EQ(r->copy_children(j, j->get_child(0, u"k"), nullptr), 1);
    EXPECT_EQ(dump(j),
              u"j[k(id=1,x=y)\"t\"[z,k(id=1,x=y)\"t\"[z],j,k(id=2)[deep[er(a=b)\"e\"]]],j,"
              u"k(id=2)[deep[er(a=b)\"e\"]]]");
}

TEST(XmlDocument, CopyKeepsOnlyTheFreshDeclaration)
{
    bool loaded = false;
    doc_ptr source = parsed(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x='1'><b>t</b></a><c/>", &loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(source->get_root()), u"?xml(version=1.0,encoding=UTF-8)[a(x=1)[b\"t\"],c]");

    doc_ptr destination = parsed(u"<old/>");
    EXPECT_EQ(destination->copy(source.get(), destination.get()), 1);
    EXPECT_EQ(dump(destination->get_root()), u"?xml(version=1.0)[a(x=1)[b\"t\"],c]");

    // Another document does the copying; a document copied onto itself keeps its tree.
    doc_ptr third = new_doc();
    EXPECT_EQ(third->copy(source.get(), source.get()), 1);
    EXPECT_EQ(dump(source->get_root()), u"?xml(version=1.0)[a(x=1)[b\"t\"],c]");

    doc_ptr empty = new_doc();
    EXPECT_EQ(third->copy(empty.get(), destination.get()), 1);
    EXPECT_EQ(dump(destination->get_root()), u"?xml(version=1.0)");
    EXPECT_EQ(third->copy(nullptr, destination.get()), 0);
}

TEST(XmlNode, TreesDeeperThanTheStackAreWalkedWithoutRecursion)
{
    // Built by code, far deeper than any parsed text may be.
    constexpr int depth = 100000;
    doc_ptr doc = new_doc();
    WQ_xml_node* top = document_element(*doc, u"n");
    WQ_xml_node* n = top;
    for (int i = 0; i < depth; ++i) n = n->add_child(u"n");
    n->set_text(u"leaf");

    EXPECT_EQ(all_text(*doc, top), u"leaf");
    EXPECT_EQ(top->find_descendant(u"missing"), nullptr);

    doc_ptr other = new_doc();
    EXPECT_EQ(other->copy(doc.get(), other.get()), 1);
    EXPECT_TRUE(other->get_root()->equals_deep(doc->get_root()));
    n->set_attribute(u"a", u"1");
    EXPECT_FALSE(other->get_root()->equals_deep(doc->get_root()));

    WQ_xml_node* middle = top;
    for (int i = 0; i < depth / 2; ++i) middle = middle->get_child(0, nullptr);
    middle->destroy();
    EXPECT_EQ(all_text(*doc, top), u"");
    doc->clear();
    // The copy goes with other's release.
}

TEST(XmlDocument, DocumentsMoveBetweenThreads)
{
    // Made on one thread, edited and released on others; each thread gives
    // back the blocks it kept when it ends (the leak checker would say).
    WQ_xml_doc* doc = nullptr;
    std::thread([&] {
        doc = create_xml_doc();
        doc->load_string(u"<KeyStore><Keys><Key id='1'>secret text</Key><Key id='2'/></Keys></KeyStore>");
    }).join();
    std::thread([&] {
        WQ_xml_node* keys = doc->get_root()->find_path(u"KeyStore/Keys");
        WQ_xml_node* first = keys->get_child(0, u"Key");
        keys->remove_child(first);
        first->destroy();
        keys->add_child(u"Key")->set_text(u"another secret");
    }).join();
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[KeyStore[Keys[Key(id=2),Key\"another secret\"]]]");
    std::thread([&] { doc->release(); }).join();
}

TEST(XmlDocument, ElementsMovedBetweenDocumentsLiveOnWhicheverGoesFirst)
{
    // Each document frees its tree at once; an element that came from or
    // went to another document must neither be freed with the wrong one
    // nor be left behind (the leak checker would say).
    for (bool source_first : {true, false}) {
        SCOPED_TRACE(source_first ? "source released first" : "destination released first");
        doc_ptr source = parsed(u"<r><k id='1'>one<x/></k><k id='2'>two</k></r>");
        doc_ptr destination = parsed(u"<d/>");
        WQ_xml_node* r = source->get_root()->get_child(0, u"r");
        WQ_xml_node* d = destination->get_root()->get_child(0, u"d");
        WQ_xml_node* moved = r->get_child(0, u"k");
        d->append_child(moved);
        moved->add_child(u"added")->set_text(u"secret");
        moved->set_attribute(u"id", u"a rather longer value than before");
        d->add_child(u"own");
        // A copy belongs to its destination alone.
        d->copy_node(r->get_child(0, u"k"), d);
        if (source_first) {
            source.reset();
            EXPECT_EQ(dump(destination->get_root()),
                      u"?xml(version=1.0)[d[k(id=a rather longer value than before)[x,added\"secret\"],own,"
                      u"k(id=2)\"two\"]]");
            destination.reset();
        } else {
            destination.reset();
            EXPECT_EQ(dump(source->get_root()), u"?xml(version=1.0)[r[k(id=2)\"two\"]]");
            r->add_child(u"later");
            source.reset();
        }
    }
}

TEST(XmlDocument, ElementsTakenOutOutliveTheirDocument)
{
    doc_ptr doc = parsed(u"<r><k>kept</k><j/></r>");
    WQ_xml_node* r = doc->get_root()->get_child(0, nullptr);
    WQ_xml_node* k = r->get_child(0, u"k");
    WQ_xml_node* j = r->get_child(0, u"j");
    r->remove_child(k);
    r->remove_child(j);
    // One goes back in, the other stays with the caller past the document.
    r->append_child(j);
    EXPECT_EQ(doc->load_string(u"<other/>"), 1);
    EXPECT_EQ(dump(k), u"k\"kept\"");
    k->add_child(u"c")->set_attribute(u"a", u"1");
    doc.reset();
    EXPECT_EQ(dump(k), u"k\"kept\"[c(a=1)]");
    k->destroy();

    // Moved there and back again, then the documents go in either order.
    doc_ptr one = parsed(u"<a><b/></a>");
    doc_ptr two = parsed(u"<c/>");
    WQ_xml_node* a = one->get_root()->get_child(0, nullptr);
    WQ_xml_node* c = two->get_root()->get_child(0, nullptr);
    WQ_xml_node* b = a->get_child(0, nullptr);
    c->append_child(b);
    a->append_child(c);
    EXPECT_EQ(dump(one->get_root()), u"?xml(version=1.0)[a[c[b]]]");
    EXPECT_EQ(dump(two->get_root()), u"?xml(version=1.0)");
    two.reset();
    EXPECT_EQ(dump(one->get_root()), u"?xml(version=1.0)[a[c[b]]]");
}

TEST(XmlMemory, BlocksComeBackWipedAndLongTextsHaveTheirOwn)
{
    WQXML_memory* memory = WQXML_memory::create();
    const struct {
        size_t bytes;
    } sizes[] = {{8}, {24}, {200}, {2048}, {5000}, {100000}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.bytes);
        auto* block = static_cast<unsigned char*>(memory->allocate(c.bytes));
        std::memset(block, 0xA5, c.bytes);
        // Something after it, so that it does not go back to the page's end.
        void* after = memory->allocate(16);
        memory->release(block, c.bytes);
        auto* again = static_cast<unsigned char*>(memory->allocate(c.bytes));
        if (c.bytes <= 2048) {
            EXPECT_EQ(again, block);
        }
        if (again == block) {
            size_t dirty = 0;
            for (size_t i = sizeof(void*); i < c.bytes; ++i) dirty += again[i] != 0;
            EXPECT_EQ(dirty, 0u);
        }
        memory->release(again, c.bytes);
        memory->release(after, 16);
    }
    WQXML_memory::destroy(memory);
}

TEST(XmlDocument, DocumentsThatShareMovedElementsWorkOnTwoThreadsAtOnce)
{
    // After an element moved from one document to the other, each document
    // is used by a thread of its own at the same time: the one keeps
    // building its own tree, the other builds under the moved element and
    // takes elements out again.
    doc_ptr one = parsed(u"<a><moved/></a>");
    doc_ptr two = parsed(u"<b/>");
    WQ_xml_node* a = one->get_root()->get_child(0, nullptr);
    WQ_xml_node* moved = a->get_child(0, nullptr);
    WQ_xml_node* b = two->get_root()->get_child(0, nullptr);
    b->append_child(moved);
    auto build = [](WQ_xml_node* under) {
        for (int i = 0; i < 2000; ++i) {
            WQ_xml_node* c = under->add_child(u"c");
            c->set_text(u"a text long enough for a block of its own size");
            c->set_attribute(u"n", u"value");
            if (i % 2) {
                under->remove_child(c);
                c->destroy();
            }
        }
    };
    std::thread first([&] { build(a); });
    std::thread second([&] { build(moved); });
    first.join();
    second.join();
    int count = 0;
    while (a->get_child(count, u"c")) ++count;
    EXPECT_EQ(count, 1000);
    count = 0;
    while (moved->get_child(count, u"c")) ++count;
    EXPECT_EQ(count, 1000);
    std::thread([&] { one.reset(); }).join();
    EXPECT_EQ(std::u16string(b->get_child(0, nullptr)->get_child(999, u"c")->get_attribute_value(u"n")), u"value");
}

TEST(XmlDocument, ElementsOutOfTheirDocumentAreUsedOnAnotherThreadWhileItGoesOn)
{
    // An element taken out of a document, or moved into another, belongs to
    // its holder: one thread works on it while another keeps building the
    // document it came from, and then the document goes on one thread while
    // the element goes on the other.
    const struct {
        const char* what;
        bool into_other_document;
        // What the element's thread does with it, again and again.
        void (*work)(WQ_xml_node* element, int round);
    } cases[] = {
        {"taken out, edited", false,
         [](WQ_xml_node* e, int) { e->add_child(u"c")->set_text(u"a text long enough for a block of its own"); }},
        {"taken out, children taken out and destroyed", false,
         [](WQ_xml_node* e, int) {
             WQ_xml_node* c = e->add_child(u"c");
             e->remove_child(c);
             c->destroy();
         }},
        {"moved, elements of fresh documents moved under it", true,
         [](WQ_xml_node* e, int round) {
             doc_ptr fresh = parsed(u"<f n='1'>text</f>");
             WQ_xml_node* f = fresh->get_root()->get_child(0, nullptr);
             e->append_child(f);
             if (round % 2) fresh.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        doc_ptr one = parsed(u"<a><k>secret</k></a>");
        doc_ptr two = parsed(u"<b/>");
        WQ_xml_node* a = one->get_root()->get_child(0, nullptr);
        WQ_xml_node* k = a->get_child(0, nullptr);
        a->remove_child(k);
        if (c.into_other_document) two->get_root()->get_child(0, nullptr)->append_child(k);
        std::thread document([&] {
            for (int i = 0; i < 500; ++i) {
                WQ_xml_node* n = a->add_child(u"n");
                n->set_attribute(u"v", u"a value long enough for a block of its own");
                if (i % 2) {
                    a->remove_child(n);
                    n->destroy();
                }
            }
        });
        std::thread element([&] {
            for (int i = 0; i < 500; ++i) c.work(k, i);
        });
        document.join();
        element.join();
        int count = 0;
        while (a->get_child(count, u"n")) ++count;
        EXPECT_EQ(count, 250);
        EXPECT_EQ(std::u16string(k->get_text()), u"secret");
        std::thread release([&] { one.reset(); });
        std::thread last([&] {
            if (c.into_other_document)
                two.reset();
            else
                k->destroy();
        });
        release.join();
        last.join();
    }
}
