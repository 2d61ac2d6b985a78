// The text form: what the parser accepts and the tree it builds, entity
// coding, the writer's exact output, round trips, and hostile texts (deep
// nesting, cut-off input).
#include <gtest/gtest.h>

#include <string>

#include "foundation/wq_string.h"
#include "tests/xml/xml_test_support.h"
#include "xml/xml_model.h"
#include "xml/xml_syntax.h"

using wq::test::doc_ptr;
using wq::test::dump;
using wq::test::new_doc;
using wq::test::parsed;
using wq::test::serialised;
using wq::test::u8;

namespace {

// Pins the XML parser and writer to exact expected strings. The usual path is that a text goes
// through parsed(), the resulting tree is flattened by dump() or written by serialised(), and that
// string is compared. Parser tests list their texts as parse_case rows and hand the table to
// check_parses, where a null tree, spelled fails, means the load must be refused. Writer tests
// build a tree by hand or load one, and several read the output back to see that nothing changed.
// No document is shared between tests, so they can run in any order.
constexpr const char16_t* fails = nullptr;

// The tree a text loads to, as a dump of the root, or null when it fails.
struct parse_case {
    const char16_t* text;
    // The dump starts at the declaration node, so a text without a declaration still expects
    // ?xml(version=1.0) in front of its elements.
    const char16_t* tree;
};

// Traces the text of the current row, so a failure says which one broke. ASSERT_NE leaves this
// helper but not the calling test: a missing root skips the remaining rows. That macro also needs
// the function to return void.
void check_parses(const parse_case* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const parse_case& c = cases[i];
        SCOPED_TRACE(u8(c.text));
        bool loaded = false;
        doc_ptr doc = parsed(c.text, &loaded);
        if (!c.tree) {
            // A refused text may leave part of a tree behind. It is not looked at here;
            // FailedLoadKeepsWhatWasBuiltAndLoadsAgain pins that.
            EXPECT_FALSE(loaded);
            continue;
        }
        EXPECT_TRUE(loaded);
        ASSERT_NE(doc->get_root(), nullptr);
        EXPECT_EQ(u8(dump(doc->get_root())), u8(c.tree));
    }
}

// The count must not be negative, because the cast to size_t would turn it into a huge size for
// the reserve. Zero gives an empty string.
std::u16string repeated(const std::u16string& piece, int count)
{
    std::u16string out;
    out.reserve(piece.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// A depth of 2 gives <n><n>x</n></n>. The x sits in the innermost element, so depth is exactly the
// number of levels the parser has to open.
std::u16string nested(int depth)
{
    return repeated(u"<n>", depth) + u"x" + repeated(u"</n>", depth);
}

}  // namespace

// Names match without regard to case, and the first spelling stays: x='1' followed by X='2' leaves
// one attribute, x=2, and </a> closes <A>. An end tag is also lenient about what follows its name,
// so both "</a junk>" and a text cut off right after "</a" load.
TEST(XmlParser, ElementsAttributesAndText)
{
    // Spaces and line breaks around a text are trimmed, and line breaks inside texts and values
    // are removed, so "one\r\ntwo" becomes "onetwo". Trimming comes before entity decoding, which
    // is why the space from &#32; survives. An element with children loses its own text, whether
    // that stood before or after the first child. A space ends a name but a tab does not, hence
    // the element called "a\tb".
    const parse_case cases[] = {
        {u"<a x='1' y='2'>hi</a>", u"?xml(version=1.0)[a(x=1,y=2)\"hi\"]"},
        {u"<a x=\"1\" y=\"2\">hi</a>", u"?xml(version=1.0)[a(x=1,y=2)\"hi\"]"},
        {u"<a x = '1'\ty\r\n=\"it's\"/>", u"?xml(version=1.0)[a(x=1,y=it's)]"},
        {u"<a x='say \"hi\"'/>", u"?xml(version=1.0)[a(x=say \"hi\")]"},
        {u"<a x='1' X='2'/>", u"?xml(version=1.0)[a(x=2)]"},
        {u"<A></a>", u"?xml(version=1.0)[A]"},
        {u"<a>\r\n  hello \r\n</a>", u"?xml(version=1.0)[a\"hello\"]"},
        {u"<a v='one\r\ntwo'>x\ny</a>", u"?xml(version=1.0)[a(v=onetwo)\"xy\"]"},
        {u"<a><b/>text</a>", u"?xml(version=1.0)[a[b]]"},
        {u"<a> x <b/> y <c>z</c> </a>", u"?xml(version=1.0)[a[b,c\"z\"]]"},
        {u"<a>x&#32;</a>", u"?xml(version=1.0)[a\"x \"]"},
        {u"<a>x &amp; y</a><b/>", u"?xml(version=1.0)[a\"x & y\",b]"},
        {u"< a >t</ a >", u"?xml(version=1.0)[a\"t\"]"},
        {u"<a\tb>t</a\tb>", u"?xml(version=1.0)[a\tb\"t\"]"},
        {u"<a>t</a junk>", u"?xml(version=1.0)[a\"t\"]"},
        {u"<a>t</a", u"?xml(version=1.0)[a\"t\"]"},
        {u"", u"?xml(version=1.0)"},
        {u"just text", u"?xml(version=1.0)"},
        {u"\uFEFF<a/>", u"?xml(version=1.0)[a]"},
        // Text outside elements and after an unmatched end tag is ignored.
        {u"lead<a/>tail</b>rest<c/>", u"?xml(version=1.0)[a]"},
    };
    check_parses(cases, std::size(cases));
}

TEST(XmlParser, CommentsAreDropped)
{
    // The closing mark may share its dashes with the opening one, so <!--> is a whole comment. A
    // comment that is never closed swallows the rest of the text and the load still succeeds,
    // which is why <b/> is missing from that row. Comments are accepted even inside a tag, after
    // an attribute.
    const parse_case cases[] = {
        {u"<!-- c --><a/><!---->", u"?xml(version=1.0)[a]"},
        {u"<!--><a/>", u"?xml(version=1.0)[a]"},
        {u"<a>x<!-- c --></a>", u"?xml(version=1.0)[a\"x\"]"},
        {u"<a><!-- c -->x</a>", u"?xml(version=1.0)[a\"x\"]"},
        {u"<a x='1'<!-- c -->/>", u"?xml(version=1.0)[a(x=1)]"},
        {u"<a/><!-- never closed <b/>", u"?xml(version=1.0)[a]"},
        {u"<a><!-- a > b --><b/></a>", u"?xml(version=1.0)[a[b]]"},
        // Text that follows a comment that follows text.
        {u"<a>x<!-- c -->y</a>", fails},
        {u"<!x><a/>", fails},
    };
    check_parses(cases, std::size(cases));
}

// Each row is refused as a whole; the parser does not repair an unclosed element, a missing quote
// or a crossed end tag.
TEST(XmlParser, MalformedTextsFail)
{
    // Some rows are close neighbours of texts that load. "<a>t</" fails although "<a>t</a" is
    // accepted, "<a/ >" fails because nothing may stand between the slash and the bracket, and a
    // raw > inside a quoted value fails even when the quotes are closed.
    const parse_case cases[] = {
        {u"<a></b>", fails},          {u"<a>", fails},          {u"<a>text", fails},
        {u"<a", fails},               {u"<a x>", fails},        {u"<a x=1/>", fails},
        {u"<a x='1'", fails},         {u"<a x='1>'/>", fails},  {u"<a x='1/>", fails},
        {u"<a/ >", fails},            {u"<a x='1' / >", fails}, {u"<a x='1'/", fails},
        {u"<a><b></a>", fails},       {u"<a><b/>", fails},      {u"<a>t<", fails},
        {u"<a>t</", fails},           {u"<a x", fails},         {u"<a x=", fails},
        {u"<a x='1' y>", fails},      {u"<a>t</b>", fails},     {u"<a><b>t</b></c>", fails},
    };
    check_parses(cases, std::size(cases));
}

TEST(XmlParser, DeclarationBecomesTheRoot)
{
    // A declaration in the text replaces the default one entirely: with v='1' the root has no
    // version attribute. It is recognised in any case and keeps its spelling. One that follows an
    // element becomes a child, and since it has no end tag, what comes after nests inside it, as b
    // does here.
    const parse_case cases[] = {
        {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", u"?xml(version=1.0,encoding=UTF-8)[a]"},
        {u"\uFEFF<?xml version='1.0'?>\r\n<a>t</a>\r\n", u"?xml(version=1.0)[a\"t\"]"},
        {u"<?XML version='2'?><a/><b/>", u"?XML(version=2)[a,b]"},
        {u"<!-- c --><?xml v='1'?><a/>", u"?xml(v=1)[a]"},
        // A declaration later in the text stays where it is.
        {u"<a/><?xml v='1'?><b/>", u"?xml(version=1.0)[a,?xml(v=1)[b]]"},
        {u"<?xml?>", fails},
        {u"<?xml ?>", fails},
        {u"<?xml version='1.0'", fails},
    };
    check_parses(cases, std::size(cases));
}

// An entity runs from & to the next semicolon. Without a semicolon the text stays as it is; with
// one, an unknown name is dropped, so "a & b; c" loses "& b;" and keeps both spaces around it. In
// "&&amp;" the name is "&amp" with its leading &, which is unknown, so nothing is left.
TEST(XmlEntities, Decoding)
{
    // Numbers are decimal, may start with a space or sign, and stop at the first other character,
    // so &#x41; yields nothing. The low 16 bits are kept: 65601 - 65536 = 65 gives A, -65 gives
    // 0xFFBF, and 65536 gives 0, which is dropped. The very large number gives 0xFFFF, not the
    // 0xE7FF that plain truncation would leave. 55357 and 56832 are 0xD83D and 0xDE00, a surrogate
    // pair that forms one character.
    const struct {
        const char16_t* escaped;
        std::u16string decoded;
    } cases[] = {
        {u"&amp;&AMP;&#65;&apos;&unknown;", u"&&A'"},
        {u"a & b", u"a & b"},
        {u"a & b; c", u"a  c"},
        {u"&lt;&GT;&Quot;&quot;", u"<>\"\""},
        {u"&#x41;", u""},
        {u"&#65abc;", u"A"},
        {u"&# 66;&#+67;", u"BC"},
        {u"&#-65;", std::u16string(1, char16_t(0xFFBF))},
        {u"&#0;x&#65536;", u"x"},
        {u"&#65601;", u"A"},
        {u"&#99999999999;", std::u16string(1, char16_t(0xFFFF))},
        {u"&#55357;&#56832;", u"\U0001F600"},
        {u"&;&#;", u""},
        {u"x&amp", u"x&amp"},
        {u"&&amp;", u""},
        {u"trailing &", u"trailing &"},
    };
    doc_ptr doc = new_doc();
    doc->create_new();
    // One element serves all rows, so each row also checks that the previous text and value are
    // fully replaced, including by an empty result.
    WQ_xml_node* e = doc->get_root()->add_child(u"e");
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.escaped));
        e->set_text_xml(c.escaped);
        EXPECT_EQ(e->get_text(), c.decoded);
        // Attribute values must decode exactly as texts do, so the same expectation is used for
        // both.
        e->set_attribute_xml(u"v", c.escaped);
        EXPECT_EQ(e->get_attribute_value(u"v"), c.decoded);
    }
}

// Covers the layout rules in one document: the byte order mark comes first, lines end in \r\n, and
// each level is indented by two spaces, with children of the declaration already at one level. An
// element with text stays on one line.
TEST(XmlWriter, SixLineExample)
{
    doc_ptr doc = new_doc();
    doc->create_new();
    WQ_xml_node* a = doc->get_root()->add_child(u"A");
    WQ_xml_node* b = a->add_child(u"B");
    b->set_attribute(u"n", u"1");
    b->set_text(u"x");
    a->add_child(u"C");
    EXPECT_EQ(serialised(*doc),
              u"\uFEFF<?xml version=\"1.0\"?>\r\n"
              u"  <A>\r\n"
              u"    <B n=\"1\">x</B>\r\n"
              u"    <C>\r\n"
              u"    </C>\r\n"
              u"  </A>\r\n");
}

TEST(XmlWriter, ElementForms)
{
    // An element with neither text nor attributes puts its end tag on a line of its own, but one
    // attribute is enough to keep both tags on one line. An apostrophe is read as &apos; and
    // written as &#39;. Characters outside ASCII are written as they are.
    const struct {
        const char16_t* text;
        const char16_t* written;  // after the mark and the declaration line
    } cases[] = {
        {u"<x/>", u"  <x>\r\n  </x>\r\n"},
        {u"<x a='1'/>", u"  <x a=\"1\"></x>\r\n"},
        {u"<x a='&lt;&amp;&quot;&apos;&gt;'>&lt;&amp;&quot;&apos;&gt;</x>",
         u"  <x a=\"&lt;&amp;&quot;&#39;&gt;\">&lt;&amp;&quot;&#39;&gt;</x>\r\n"},
        {u"<x>caf\u00e9 \u4e2d</x>", u"  <x>caf\u00e9 \u4e2d</x>\r\n"},
        {u"<x><y><z a='b'/></y></x>", u"  <x>\r\n    <y>\r\n      <z a=\"b\"></z>\r\n    </y>\r\n  </x>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.text));
        bool loaded = false;
        doc_ptr doc = parsed(c.text, &loaded);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(u8(serialised(*doc)), u8(std::u16string(u"\uFEFF<?xml version=\"1.0\"?>\r\n") + c.written));
    }
}

TEST(XmlWriter, EscapingFollowsEveryChangeOfTextAndValues)
{
    // Texts are rewritten in place when they fit and elsewhere when not;
    // either way the writer escapes what the text holds now. Long texts
    // have the characters to escape past the first eight code units.
    const std::u16string tail(40, u'x');
    const struct {
        std::u16string first;
        std::u16string then;
        // Null for the long rows, where the exact escaped form is not spelled out; they are
        // checked through the document and the round trip below.
        const char16_t* written;  // the element's text as written
    } cases[] = {
        {u"plain", u"a<b", u"a&lt;b"},
        {u"a<b", u"ok", u"ok"},
        {u"plain", u"much longer text & more", u"much longer text &amp; more"},
        {u"much longer text & more", u"fits", u"fits"},
        {tail, tail + u"'", nullptr},
        {tail + u"\"", tail, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.first + u" -> " + c.then));
        doc_ptr doc = new_doc();
        doc->create_new();
        WQ_xml_node* x = doc->get_root()->add_child(u"x");
        x->set_text(c.first.c_str());
        // Text and attribute get the same two values in the same order, so one escaped string can
        // be expected in both places.
        x->set_attribute(u"a", c.first.c_str());
        x->set_text(c.then.c_str());
        x->set_attribute(u"a", c.then.c_str());
        WQ_string escaped;
        x->get_text_xml(escaped);
        if (c.written) {
            EXPECT_EQ(u8(std::u16string(escaped.view())), u8(c.written));
        }
        const std::u16string e(escaped.view());
        // Compares the writer with get_text_xml, so the two ways to get escaped text cannot drift
        // apart.
        EXPECT_EQ(u8(serialised(*doc)),
                  u8(u"\uFEFF<?xml version=\"1.0\"?>\r\n  <x a=\"" + e + u"\">" + e + u"</x>\r\n"));
        // And what the parser stored reads back to the same.
        bool loaded = false;
        doc_ptr back = parsed(serialised(*doc).c_str(), &loaded);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(u8(serialised(*back)), u8(serialised(*doc)));
    }
}

// An element can hold both text and children in memory, but the written form has room for one of
// them. Saving such an element therefore loses the children.
TEST(XmlWriter, TextWinsOverChildrenAndLineBreaksAreKept)
{
    doc_ptr doc = new_doc();
    doc->create_new();
    WQ_xml_node* x = doc->get_root()->add_child(u"x");
    x->set_text(u"a\r\nb\tc");
    x->add_child(u"lost");
    EXPECT_EQ(serialised(*doc), u"\uFEFF<?xml version=\"1.0\"?>\r\n  <x>a\r\nb\tc</x>\r\n");

    // Read back: the children are gone and the line break is dropped.
    bool loaded = false;
    doc_ptr back = parsed(serialised(*doc).c_str(), &loaded);
    ASSERT_TRUE(loaded);
    // The parser removes \r and \n from the text but keeps the tab, so a text with line breaks
    // does not survive a round trip unchanged.
    EXPECT_EQ(dump(back->get_root()), u"?xml(version=1.0)[x\"ab\tc\"]");
}

TEST(XmlWriter, DeclarationAttributesAreWrittenBack)
{
    bool loaded = false;
    doc_ptr doc = parsed(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", &loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(serialised(*doc), u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n  <a>\r\n  </a>\r\n");
}

TEST(XmlWriter, DeclarationWithoutAttributesReadsBack)
{
    // "<?xml?>" is refused by the parser, so a declaration that came without
    // attributes is written without the "?", or a loaded document saved
    // again could never be read.
    const struct {
        const char16_t* text;
        // The whole output, mark and declaration included. In the last row the inner declaration
        // gets no end tag, yet the indentation for one is still written, which leaves two spaces
        // at the very end.
        const char16_t* written;
    } cases[] = {
        {u"<?xml><KeyStore><Keys/></KeyStore>", u"\uFEFF<?xml>\r\n  <KeyStore>\r\n    <Keys>\r\n    </Keys>\r\n  </KeyStore>\r\n"},
        {u"<?XML >", u"\uFEFF<?XML>\r\n"},
        {u"<a/><?xml><b/>", u"\uFEFF<?xml version=\"1.0\"?>\r\n  <a>\r\n  </a>\r\n  <?xml>\r\n    <b>\r\n    </b>\r\n  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.text));
        bool loaded = false;
        doc_ptr doc = parsed(c.text, &loaded);
        ASSERT_TRUE(loaded);
        const std::u16string text = serialised(*doc);
        EXPECT_EQ(u8(text), u8(c.written));
        bool again = false;
        doc_ptr back = parsed(text.c_str(), &again);
        EXPECT_TRUE(again);
        // The trees must agree as well as the load succeed: a declaration without attributes must
        // not come back with the default version.
        EXPECT_EQ(dump(back->get_root()), dump(doc->get_root()));
    }
}

// Uses a realistic document with repeated siblings, attributes, a name full of characters to
// escape, and an element with nothing in it.
TEST(XmlWriter, KeyStoreDocumentRoundTrip)
{
    doc_ptr doc = new_doc();
    doc->create_new();
    WQ_xml_node* store = doc->get_root()->add_child(u"KeyStore");
    WQ_xml_node* protection = store->add_child(u"Protection");
    protection->add_child(u"KeySalt")->set_text(u"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=");
    WQ_xml_node* password = protection->add_child(u"Password");
    password->add_child(u"Verification")->set_text(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    password->add_child(u"LastChanged")->set_text(u"2024-02-29 23:59:59");
    WQ_xml_node* keys = store->add_child(u"Keys");
    for (int i = 0; i < 3; ++i) {
        WQ_xml_node* key = keys->add_child(u"Key");
        WQ_xml_node* info = key->add_child(u"KeyInfo");
        info->set_attribute(u"keyid", u"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
        info->set_attribute(u"algorithm", u"AES");
        info->set_attribute(u"strength", u"256");
        info->add_child(u"Name")->set_text(u"R&D <\"team\"> 'keys'");
        WQ_xml_node* data = key->add_child(u"KeyData");
        data->set_attribute(u"public", u"false");
        data->add_child(u"Secret")->set_text(u"c2VjcmV0");
    }
    keys->add_child(u"Empty");

    const std::u16string text = serialised(*doc);
    bool loaded = false;
    doc_ptr back = parsed(text.c_str(), &loaded);
    ASSERT_TRUE(loaded);
    // Three comparisons: the tree's own equality, the dump, which shows where a difference lies,
    // and the written text. The indentation between elements must not come back as text, or all
    // three would fail.
    EXPECT_TRUE(back->get_root()->equals_deep(doc->get_root()));
    EXPECT_EQ(dump(back->get_root()), dump(doc->get_root()));
    EXPECT_EQ(serialised(*back), text);
}

// Pins the limit from both sides, then tries texts so deep that a parser recursing without a limit
// would overflow the stack.
TEST(XmlParser, NestingIsLimited)
{
    const struct {
        std::u16string text;
        bool loads;
    } cases[] = {
        {nested(wq::xml::max_depth), true},
        {nested(wq::xml::max_depth + 1), false},
        // A leading declaration is not a level; any other one is.
        {u"<?xml version='1.0'?>" + nested(wq::xml::max_depth), true},
        {u"<?xml version='1.0'?>" + nested(wq::xml::max_depth + 1), false},
        {u"<?xml version='1.0'?><?xml v='1'?>" + nested(wq::xml::max_depth), false},
        {u"<?xml version='1.0'?><?xml v='1'?>" + nested(wq::xml::max_depth - 1), true},
        // Far deeper than the stack could take.
        {nested(100000), false},
        {repeated(u"<n>", 100000), false},
        {repeated(u"<?xml v='1'?>", 100000), false},
    };
    for (const auto& c : cases) {
        // Traces the length, not the text: the longest row is 13 * 100000 = 1300000 code units.
        SCOPED_TRACE(c.text.size());
        bool loaded = false;
        doc_ptr doc = parsed(c.text.c_str(), &loaded);
        EXPECT_EQ(loaded, c.loads);
        if (!c.loads) continue;
        // The deepest tree the parser accepts is written and read back.
        bool again = false;
        doc_ptr back = parsed(serialised(*doc).c_str(), &again);
        EXPECT_TRUE(again);
        EXPECT_TRUE(back->get_root()->equals_deep(doc->get_root()));
    }
}

// The element c is never closed, so the load returns 0 and neither c nor its child d is in the
// tree, while the finished a and b are. The next load starts afresh instead of adding to them. A
// null text counts as an empty one and succeeds.
TEST(XmlParser, FailedLoadKeepsWhatWasBuiltAndLoadsAgain)
{
    doc_ptr doc = new_doc();
    EXPECT_EQ(doc->load_string(u"<a/><b>t</b><c><d/>"), 0);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[a,b\"t\"]");
    EXPECT_EQ(doc->load_string(u"<e/>"), 1);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)[e]");
    EXPECT_EQ(doc->load_string(nullptr), 1);
    EXPECT_EQ(dump(doc->get_root()), u"?xml(version=1.0)");
}

TEST(XmlParser, TextFromTheDocumentsOwnTreeLoads)
{
    // A document that carries another one as escaped text may be loaded
    // from that text: the old tree must outlive the parse.
    const struct {
        const char16_t* outer;
        BOOL loads;
        const char16_t* tree;
    } cases[] = {
        {u"<m>&lt;?xml v=&apos;2&apos;?&gt;&lt;a x=&quot;1&quot;&gt;t&lt;/a&gt;</m>", 1, u"?xml(v=2)[a(x=1)\"t\"]"},
        {u"<m>&lt;a/&gt;&lt;b&gt;t&lt;/b&gt;&lt;c&gt;</m>", 0, u"?xml(version=1.0)[a,b\"t\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.outer));
        bool loaded = false;
        doc_ptr doc = parsed(c.outer, &loaded);
        ASSERT_TRUE(loaded);
        // The argument points at text held by the tree that this very call replaces. The second
        // row fails halfway, and what was built by then must still hold good strings.
        EXPECT_EQ(doc->load_string(doc->get_root()->find_path(u"m")->get_text()), c.loads);
        EXPECT_EQ(u8(dump(doc->get_root())), u8(c.tree));
    }
}

TEST(XmlParser, LongTextFromTheDocumentsOwnTreeLoads)
{
    // Long texts live in blocks of their own, short ones in the pages; a
    // text from either must outlive the parse that reads it, however the
    // old tree is freed, and a text from elsewhere loads as well.
    for (size_t keys : {1, 400}) {
        SCOPED_TRACE(keys);
        std::u16string inner;
        // Each round adds one element that decodes to the 8 code units <k>v</k>, so the loaded
        // text is 8 units long for one key and 3200 for 400.
        for (size_t i = 0; i < keys; ++i) inner += u"&lt;k&gt;v&lt;/k&gt;";
        const std::u16string outer = u"<m>" + inner + u"</m>";
        bool loaded = false;
        doc_ptr doc = parsed(outer.c_str(), &loaded);
        ASSERT_TRUE(loaded);
        // Copied before the first load, which replaces the tree; the later load then reads memory
        // the document does not own.
        const std::u16string own = doc->get_root()->find_path(u"m")->get_text();
        EXPECT_EQ(doc->load_string(doc->get_root()->find_path(u"m")->get_text()), 1);
        EXPECT_EQ(doc->get_root()->get_child(static_cast<int>(keys) - 1, u"k")->get_text(), std::u16string(u"v"));
        EXPECT_EQ(doc->load_string(own.c_str()), 1);
        // Indexes start at 0, so nothing at index keys means exactly that many children. Had the
        // second load added to the first, there would be twice as many.
        EXPECT_EQ(doc->get_root()->get_child(static_cast<int>(keys), u"k"), nullptr);
    }
}

TEST(XmlParser, TextEndsAtTheEndOfTheBytesOrAZero)
{
    // The file loader hands over the bytes of a file; nothing past them is read.
    const std::u16string text = u"\uFEFF<a>t</a><b/>";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    WQXML_doc doc;
    // Sizes are in bytes, two per code unit. The mark, <a>, t and </a> take 1 + 3 + 1 + 4 = 9
    // units, so <b/> lies past the end and must not appear.
    EXPECT_EQ(doc.load_bytes(bytes, 2 * 9), 1);
    EXPECT_EQ(dump(doc.get_root()), u"?xml(version=1.0)[a\"t\"]");
    // Seven units end at "</", which is refused. A parser that read on would find the "a>" behind
    // it and succeed.
    EXPECT_EQ(doc.load_bytes(bytes, 2 * 7), 0);
    // The literal goes on after the zero, but load_string takes no length and stops there, so b is
    // not loaded.
    EXPECT_EQ(doc.load_string(u"<a/>\0<b/>"), 1);
    EXPECT_EQ(dump(doc.get_root()), u"?xml(version=1.0)[a]");
}
