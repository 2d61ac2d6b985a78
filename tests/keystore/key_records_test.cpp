// Key identities, key records and their key element.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "keystore/key_records.h"
#include "xml/xml.h"

namespace {

struct doc_releaser {
    void operator()(WQ_xml_doc* d) const { d->release(); }
};
using doc_ptr = std::unique_ptr<WQ_xml_doc, doc_releaser>;

doc_ptr parse(const char16_t* text)
{
    doc_ptr doc(create_xml_doc());
    EXPECT_TRUE(doc->load_string(text));
    return doc;
}

// Collects the trace lines written while it lives.
class trace_lines {
 public:
    trace_lines()
        : id_(add_trace_observer([this](std::u16string_view line) { lines_.emplace_back(line); }))
    {
    }
    ~trace_lines() { remove_trace_observer(id_); }
    bool contains(std::u16string_view text) const
    {
        for (const auto& line : lines_)
            if (line.find(text) != std::u16string::npos) return true;
        return false;
    }

 private:
    std::vector<std::u16string> lines_;
    trace_observer_id id_;
};

const GUID key_guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

YL_encryption_key full_record()
{
    YL_key_id id;
    id.set_guid(key_guid);
    id.set_provider_id(u"WqYlLocalProvider");
    id.set_key_context(u"DLK");
    YL_encryption_key key;
    key.set_key_id(id);
    key.set_algorithm(u"WQ12", 256);
    key.set_name(u"My <key> & \"more\"");
    key.set_algorithm_description(u"AES 256");
    key.set_inactivity_timeout(30);
    key.set_creation_time(u"2026-12-22 10:11:12");
    const uint8_t secret[4] = {1, 2, 3, 254};
    key.set_secret(secret, 4);
    key.set_user_personal_key(true);
    return key;
}

std::u16string text_of(WQ_xml_node* node, const char16_t* child)
{
    WQ_xml_node* c = node->get_child(0, child);
    return c ? std::u16string(c->get_text()) : std::u16string(u"<absent>");
}

}  // namespace

TEST(KeyId, ReservedGuids)
{
    YL_key_id id;
    EXPECT_FALSE(id.get_guid());
    id.set_guid(key_guid);
    GUID out{};
    ASSERT_TRUE(id.get_guid(&out));
    EXPECT_EQ(out, key_guid);

    id.set_guid(YL_reserved_no_change_guid);  // changes nothing
    EXPECT_TRUE(id.get_guid(&out));
    EXPECT_EQ(out, key_guid);
    EXPECT_FALSE(id.is_default());

    id.set_guid(YL_reserved_default_guid);  // default, GUID kept
    EXPECT_TRUE(id.is_default());
    EXPECT_FALSE(id.get_guid());
    EXPECT_EQ(id.guid(), key_guid);

    YL_key_id* copy = nullptr;
    id.set_provider_id(u"p");
    ASSERT_TRUE(id.clone(&copy));
    std::unique_ptr<YL_key_id> owned(copy);
    EXPECT_TRUE(copy->is_default());
    EXPECT_EQ(copy->guid(), GUID{});
    EXPECT_FALSE(copy->get_provider_id(nullptr));
}

TEST(KeyRecord, ElementRoundTrip)
{
    doc_ptr doc(create_xml_doc());
    doc->create_new();
    YL_encryption_key key = full_record();
    ASSERT_EQ(key.to_xml(doc->get_root(), true), 0);

    char16_t* text = doc->to_string();
    doc_ptr back = parse(text);
    doc->free_string(text);

    WQ_xml_node* element = back->get_root()->get_child(0, u"key");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(std::u16string(element->get_attribute_value(u"id")), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(std::u16string(element->get_attribute_value(u"strength")), u"256");
    const char16_t* order[] = {u"name", u"algorithm_description", u"inactivity_timeout", u"creation_time",
                               u"secret", u"provider_id", u"key_context", u"user_personal_key"};
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(element->get_child(i, nullptr), nullptr);
        EXPECT_EQ(std::u16string(element->get_child(i, nullptr)->get_name()), order[i]);
    }

    std::unique_ptr<YL_encryption_key> read(YL_encryption_key::get_instance(element));
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(read->differs(key));
    const char16_t* s = nullptr;
    ASSERT_TRUE(read->get_name(&s));
    EXPECT_EQ(std::u16string(s), u"My <key> & \"more\"");
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(read->get_secret(&secret, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(secret[3], 254);
    DWORD timeout = 0, strength = 0, algorithm = 0;
    EXPECT_TRUE(read->get_inactivity_timeout(&timeout));
    EXPECT_EQ(timeout, 30u);
    EXPECT_TRUE(read->get_strength(&strength));
    EXPECT_EQ(strength, 256u);
    EXPECT_TRUE(read->get_algorithm_id(&algorithm));
    EXPECT_EQ(algorithm, 0x12u);
    EXPECT_TRUE(read->is_user_personal_key());
    const YL_key_id* id = nullptr;
    ASSERT_TRUE(read->get_key_id(&id));
    ASSERT_TRUE(id->get_key_context(&s));
    EXPECT_EQ(std::u16string(s), u"DLK");
}

TEST(KeyRecord, SecretOnlyWhenAskedFor)
{
    doc_ptr doc(create_xml_doc());
    doc->create_new();
    ASSERT_EQ(full_record().to_xml(doc->get_root(), false), 0);
    EXPECT_EQ(doc->get_root()->find_path(u"key/secret"), nullptr);
}

TEST(KeyRecord, TimeoutTexts)
{
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"DEFAULT", u"default"}, {u"Infinite", u"infinite"}, {u"-1", u"infinite"},
        {u"-2", u"default"},      {u" 45x", u"45"},            {u"soon", u"<absent>"},
    };
    for (const auto& c : cases) {
        std::u16string text = u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength='256'>"
                              u"<name>n</name><inactivity_timeout>" +
                              std::u16string(c.in) + u"</inactivity_timeout></key>";
        doc_ptr doc = parse(text.c_str());
        std::unique_ptr<YL_encryption_key> key(YL_encryption_key::get_instance(doc->get_root()->get_child(0, u"key")));
        ASSERT_NE(key, nullptr);
        doc_ptr out(create_xml_doc());
        out->create_new();
        ASSERT_EQ(key->to_xml(out->get_root(), false), 0);
        EXPECT_EQ(text_of(out->get_root()->get_child(0, u"key"), u"inactivity_timeout"), c.out);
    }
}

TEST(KeyRecord, ReadFailuresAndTheirMessages)
{
    const struct {
        const char16_t* element;
        const char16_t* message;
    } cases[] = {
        {u"<key algorithm='WQ12' strength='1'><name>n</name></key>", u"Failed to get id attribute from XML key\n"},
        {u"<key id='' algorithm='WQ12' strength='1'><name>n</name></key>", u"Failed to get value of id attribute\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12'><name>n</name></key>",
         u"Failed to get strength attribute from XML key\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength=''><name>n</name></key>",
         u"Failed to get value of strength attribute\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength='x1'><name>n</name></key>",
         u"Strength attribute is not a number\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='' strength='1'><name>n</name></key>",
         u"Failed to get value of algorithm attribute\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' strength='1'><name>n</name></key>",
         u"Failed to get algorithm attribute from XML key\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength='1'></key>",
         u"Failed to get name node of key\n"},
        {u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength='1'><name/></key>",
         u"Failed to get name of key\n"},
    };
    for (const auto& c : cases) {
        trace_lines lines;
        doc_ptr doc = parse(c.element);
        EXPECT_EQ(YL_encryption_key::get_instance(doc->get_root()->get_child(0, u"key")), nullptr);
        EXPECT_TRUE(lines.contains(c.message)) << std::string(c.message, c.message + 20);
    }
    trace_lines lines;
    EXPECT_EQ(YL_encryption_key::get_instance(nullptr), nullptr);
    EXPECT_TRUE(lines.contains(u"key_node is NULL\n"));
}

TEST(KeyRecord, LenientFields)
{
    trace_lines lines;
    doc_ptr doc = parse(u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ12' strength='256bits'>"
                        u"<name>n</name><secret>!!!!</secret><unknown>x</unknown></key>");
    std::unique_ptr<YL_encryption_key> key(YL_encryption_key::get_instance(doc->get_root()->get_child(0, u"key")));
    ASSERT_NE(key, nullptr);
    DWORD strength = 0;
    EXPECT_TRUE(key->get_strength(&strength));
    EXPECT_EQ(strength, 256u);
    EXPECT_FALSE(key->get_secret(nullptr));
    EXPECT_TRUE(lines.contains(u"Failed to convert base64 encoded secret\n"));

    doc_ptr empty = parse(u"<key id='{00112233-4455-6677-8899-AABBCCDDEEFF}' algorithm='WQ123' strength='1'>"
                          u"<name>n</name><secret/></key>");
    std::unique_ptr<YL_encryption_key> no_secret(
        YL_encryption_key::get_instance(empty->get_root()->get_child(0, u"key")));
    ASSERT_NE(no_secret, nullptr);
    EXPECT_TRUE(lines.contains(u"Secret node specified but no value was found\n"));
    EXPECT_FALSE(no_secret->get_algorithm_id(nullptr));  // five characters
}

TEST(KeyRecord, WritingNeedsACompleteRecordWithAConcreteId)
{
    doc_ptr doc(create_xml_doc());
    doc->create_new();
    YL_encryption_key key;
    EXPECT_EQ(key.to_xml(nullptr, false), static_cast<HRESULT>(0x80070057));
    {
        trace_lines lines;
        EXPECT_EQ(key.to_xml(doc->get_root(), false), static_cast<HRESULT>(0x8000ffff));
        EXPECT_TRUE(lines.contains(u"All mandatory parameters where not set\n"));
    }
    YL_key_id id;
    id.set_default();
    key.set_key_id(id);
    key.set_algorithm(u"WQ12", 256);
    key.set_name(u"n");
    trace_lines lines;
    EXPECT_EQ(key.to_xml(doc->get_root(), false), static_cast<HRESULT>(0x8000ffff));
    EXPECT_TRUE(lines.contains(u"Failed to get id of this key\n"));
}

TEST(KeyList, FromXmlAndContains)
{
    const char16_t* three = u"<keys>"
                            u"<key id='{00000000-0000-0000-0000-000000000001}' algorithm='WQ12' strength='256'><name>a</name></key>"
                            u"<key id='{00000000-0000-0000-0000-000000000002}' algorithm='WQ12' strength='256'></key>"
                            u"<key id='{00000000-0000-0000-0000-000000000003}' algorithm='WQ12' strength='256'><name>c</name></key>"
                            u"</keys>";
    doc_ptr bad = parse(three);
    EXPECT_EQ(YL_encryption_keys::from_xml(bad->get_root()->get_child(0, u"keys")), nullptr);

    doc_ptr dup = parse(u"<keys>"
                        u"<key id='{00000000-0000-0000-0000-000000000001}' algorithm='WQ12' strength='256'><name>first</name><key_context>K</key_context></key>"
                        u"<key id='{00000000-0000-0000-0000-000000000001}' algorithm='WQ12' strength='256'><name>second</name><key_context>K</key_context></key>"
                        u"<key id='{00000000-0000-0000-0000-000000000001}' algorithm='WQ12' strength='256'><name>third</name><key_context>k</key_context></key>"
                        u"<key id='{00000000-0000-0000-0000-000000000002}' algorithm='WQ12' strength='256'><name>p</name><user_personal_key/></key>"
                        u"</keys>");
    std::unique_ptr<YL_encryption_keys> list(YL_encryption_keys::from_xml(dup->get_root()->get_child(0, u"keys")));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);  // "second" shares GUID and context with "first"
    const char16_t* name = nullptr;
    (*list)[0].get_name(&name);
    EXPECT_EQ(std::u16string(name), u"first");
    (*list)[1].get_name(&name);
    EXPECT_EQ(std::u16string(name), u"third");  // the context differs in letter case

    YL_key_id all_ones;
    all_ones.set_guid(YL_all_ones_guid);
    EXPECT_TRUE(list->contains(all_ones));
    YL_key_id other;
    other.set_guid(key_guid);
    EXPECT_FALSE(list->contains(other));
    EXPECT_FALSE(YL_encryption_keys().contains(all_ones));

    std::unique_ptr<YL_encryption_keys> empty(YL_encryption_keys::from_xml(nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->empty());
    doc_ptr out(create_xml_doc());
    out->create_new();
    EXPECT_EQ(empty->to_xml(out->get_root(), false), 0);
    ASSERT_NE(out->get_root()->get_child(0, u"keys"), nullptr);
    EXPECT_FALSE(out->get_root()->get_child(0, u"keys")->has_children());
}

TEST(KeyList, DuplicatesAreTheRecordsThatDoNotDiffer)
{
    // Every mix of two GUIDs and the contexts absent, "K", "k" and "K2"
    // over a list long enough to repeat each several times: the records
    // kept are those no earlier kept record fails to differ from, in order.
    const char16_t* guids[] = {u"{00000000-0000-0000-0000-000000000001}", u"{00000000-0000-0000-0000-000000000002}"};
    const char16_t* contexts[] = {nullptr, u"K", u"k", u"K2"};
    std::u16string text = u"<keys>";
    for (int i = 0; i < 40; ++i) {
        const char16_t* context = contexts[(i * 7 + i / 5) % 4];
        text += WQ_stringf(u"<key id='%s' algorithm='WQ12' strength='256'><name>%d</name>", guids[(i / 3) % 2], i)
                    .view();
        if (context) text += WQ_stringf(u"<key_context>%s</key_context>", context).view();
        text += u"</key>";
    }
    text += u"</keys>";
    doc_ptr doc = parse(text.c_str());
    WQ_xml_node* keys = doc->get_root()->get_child(0, u"keys");
    std::vector<YL_encryption_key> expected;
    for (int i = 0; WQ_xml_node* key = keys->get_child(i, u"key"); ++i) {
        std::unique_ptr<YL_encryption_key> record(YL_encryption_key::get_instance(key));
        ASSERT_NE(record, nullptr);
        bool kept = true;
        for (const YL_encryption_key& earlier : expected) kept &= earlier.differs(*record);
        if (kept) expected.push_back(*record);
    }
    ASSERT_EQ(expected.size(), 8u);
    std::unique_ptr<YL_encryption_keys> list(YL_encryption_keys::from_xml(keys));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const char16_t* mine = nullptr;
        const char16_t* wanted = nullptr;
        (*list)[i].get_name(&mine);
        expected[i].get_name(&wanted);
        EXPECT_EQ(std::u16string(mine), std::u16string(wanted)) << i;
    }
}

TEST(KeyRecord, OrderingByName)
{
    YL_encryption_key unnamed, a, ab, b;
    a.set_name(u"a");
    ab.set_name(u"ab");
    b.set_name(u"\u00e9");
    EXPECT_TRUE(unnamed.less(a));
    EXPECT_FALSE(unnamed.less(YL_encryption_key()));
    EXPECT_TRUE(a.less(ab));
    EXPECT_TRUE(ab.less(b));
    EXPECT_FALSE(b.less(a));
}

TEST(KeyRecord, SecretReplacedFromItsOwnBytes)
{
    YL_encryption_key key = full_record();
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(key.get_secret(&secret, &length));
    key.set_secret(secret + 1, length - 1);  // the old secret is released while the copy is made
    ASSERT_TRUE(key.get_secret(&secret, &length));
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(secret[0], 2);
    EXPECT_EQ(secret[2], 254);

    // Secrets up to 32 bytes lie in the record, longer ones in a block of
    // their own: a part of the old secret becomes the new one either way.
    const struct {
        DWORD length, from, taken;
    } cases[] = {{32, 4, 16}, {32, 0, 31}, {48, 8, 32}, {48, 1, 40}, {33, 1, 32}, {32, 0, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.taken << " from " << c.from);
        std::vector<uint8_t> old(c.length);
        for (DWORD i = 0; i < c.length; ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
        key.set_secret(old.data(), c.length);
        ASSERT_TRUE(key.get_secret(&secret, &length));
        key.set_secret(secret + c.from, c.taken);
        ASSERT_TRUE(key.get_secret(&secret, &length));
        EXPECT_EQ(std::vector<uint8_t>(secret, secret + length),
                  std::vector<uint8_t>(old.begin() + c.from, old.begin() + c.from + c.taken));
    }
}

// A moved record carries every field, the key id and the secret included,
// and the one it came from is left empty; a record moved over another
// replaces all of that one's fields.
TEST(KeyRecord, MovingHandsOverEveryField)
{
    const YL_encryption_key original = full_record();
    YL_encryption_key source = full_record();
    YL_encryption_key moved(std::move(source));
    EXPECT_FALSE(moved.differs(original));
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(moved.get_secret(&secret, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(secret[3], 254);
    const char16_t* name = nullptr;
    ASSERT_TRUE(moved.get_name(&name));
    EXPECT_EQ(std::u16string(name), u"My <key> & \"more\"");
    EXPECT_TRUE(moved.is_user_personal_key());
    const YL_key_id* id = nullptr;
    EXPECT_FALSE(source.get_key_id(&id));
    EXPECT_FALSE(source.get_secret(&secret, &length));
    EXPECT_EQ(source.presence(), 0u);

    YL_encryption_key target;
    target.set_name(u"replaced");
    const uint8_t old_secret[2] = {9, 9};
    target.set_secret(old_secret, 2);
    target = std::move(moved);
    ASSERT_TRUE(target.get_secret(&secret, &length));
    EXPECT_EQ(length, 4u);
    ASSERT_TRUE(target.get_name(&name));
    EXPECT_EQ(std::u16string(name), u"My <key> & \"more\"");
    ASSERT_TRUE(target.get_key_id(&id));
    const char16_t* context = nullptr;
    ASSERT_TRUE(id->get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"DLK");
    EXPECT_EQ(target.presence(), original.presence());
    EXPECT_FALSE(moved.get_key_id(&id));
}

// A copied record holds a key id of its own, made as clone makes one: a
// change to either record's id leaves the other's alone, a default id
// travels as a bare default id, and a record copied from one without an id
// has none.
TEST(KeyRecord, CopiesHoldTheirOwnKeyIds)
{
    const YL_encryption_key original = full_record();
    YL_encryption_key copy(original);
    copy.set_key_context(u"other context");
    const YL_key_id* id = nullptr;
    const char16_t* context = nullptr;
    ASSERT_TRUE(original.get_key_id(&id));
    ASSERT_TRUE(id->get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"DLK");
    EXPECT_TRUE(copy.differs(original));
    ASSERT_TRUE(copy.get_key_id(&id));
    const char16_t* provider = nullptr;
    ASSERT_TRUE(id->get_provider_id(&provider));
    EXPECT_EQ(std::u16string(provider), u"WqYlLocalProvider");
    EXPECT_EQ(*copy.guid(), key_guid);

    // Its own id handed back in changes nothing.
    copy.set_key_id(*id);
    ASSERT_TRUE(copy.get_key_id(&id));
    ASSERT_TRUE(id->get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"other context");
    EXPECT_EQ(*copy.guid(), key_guid);

    YL_key_id default_id;
    default_id.set_guid(key_guid);
    default_id.set_provider_id(u"a provider");
    default_id.set_default();
    YL_encryption_key with_default;
    with_default.set_key_id(default_id);
    for (const YL_encryption_key& record : {with_default, YL_encryption_key(with_default)}) {
        ASSERT_TRUE(record.get_key_id(&id));
        EXPECT_TRUE(id->is_default());
        EXPECT_EQ(*record.guid(), GUID{});
        EXPECT_FALSE(id->get_provider_id(nullptr));
    }

    YL_encryption_key target = full_record();
    target = YL_encryption_key();
    EXPECT_FALSE(target.get_key_id(&id));
    EXPECT_EQ(target.guid(), nullptr);
    target.set_key_context(u"ignored without an id");
    EXPECT_FALSE(target.get_key_id(&id));
    target = original;
    EXPECT_FALSE(target.differs(original));
}

// A secret of the same length replaces the old one in full, from other
// bytes or from its own.
TEST(KeyRecord, SecretReplacedByOneOfTheSameLength)
{
    YL_encryption_key key = full_record();
    const uint8_t other[4] = {7, 6, 5, 4};
    key.set_secret(other, 4);
    const uint8_t* secret = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(key.get_secret(&secret, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(secret, secret + 4), std::vector<uint8_t>(other, other + 4));
    key.set_secret(secret, length);
    ASSERT_TRUE(key.get_secret(&secret, &length));
    EXPECT_EQ(std::vector<uint8_t>(secret, secret + length), std::vector<uint8_t>(other, other + 4));
    key.clear_secret();
    key.set_secret(other, 4);  // after a clear, the secret is present again
    EXPECT_TRUE(key.get_secret(&secret, &length));
}

// A moved key id keeps every field, and the one it came from is a new id.
TEST(KeyId, MovingLeavesANewId)
{
    YL_key_id id;
    id.set_guid(key_guid);
    id.set_provider_id(u"a provider id longer than the text held inside a string");
    id.set_key_context(u"DLK");
    YL_key_id moved(std::move(id));
    GUID guid{};
    ASSERT_TRUE(moved.get_guid(&guid));
    EXPECT_EQ(guid, key_guid);
    const char16_t* text = nullptr;
    ASSERT_TRUE(moved.get_provider_id(&text));
    EXPECT_EQ(std::u16string(text), u"a provider id longer than the text held inside a string");
    EXPECT_FALSE(id.get_guid());
    EXPECT_FALSE(id.has_guid());
    EXPECT_FALSE(id.get_provider_id(&text));
    EXPECT_FALSE(id.get_key_context(&text));
    YL_key_id target;
    target = std::move(moved);
    ASSERT_TRUE(target.get_key_context(&text));
    EXPECT_EQ(std::u16string(text), u"DLK");
    EXPECT_FALSE(moved.is_default());
}

// Copies of an id share nothing that a change to one of them shows in the
// other, and a text handed out stays as it was while a copy changes.
TEST(KeyId, ACopyChangesAlone)
{
    YL_key_id id;
    id.set_guid(key_guid);
    id.set_provider_id(u"WqYlLocalProvider");
    id.set_key_context(u"DLK");
    const char16_t* provider = nullptr;
    ASSERT_TRUE(id.get_provider_id(&provider));
    YL_key_id copy(id);
    copy.set_provider_id(u"another provider");
    copy.set_key_context(nullptr);
    EXPECT_EQ(std::u16string(provider), u"WqYlLocalProvider");
    const char16_t* context = nullptr;
    ASSERT_TRUE(id.get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"DLK");
    EXPECT_FALSE(copy.get_key_context(&context));
    ASSERT_TRUE(copy.get_provider_id(&provider));
    EXPECT_EQ(std::u16string(provider), u"another provider");

    YL_key_id assigned;
    assigned = id;
    id.clear();
    EXPECT_FALSE(id.get_provider_id(nullptr));
    ASSERT_TRUE(assigned.get_provider_id(&provider));
    EXPECT_EQ(std::u16string(provider), u"WqYlLocalProvider");
    // An empty text is present, unlike a null one.
    assigned.set_key_context(u"");
    ASSERT_TRUE(assigned.get_key_context(&context));
    EXPECT_EQ(std::u16string(context), u"");
    // A text set from the id's own text.
    assigned.set_provider_id(provider + 2);
    ASSERT_TRUE(assigned.get_provider_id(&provider));
    EXPECT_EQ(std::u16string(provider), u"YlLocalProvider");
}

// Ids whose fields a record takes over when it is handed the id itself
// come out as the clone a copy of the id gives, whatever kind of id it is;
// a shared provider id is present only when it holds a text.
TEST(KeyId, HandedOverIdsAreTheirClones)
{
    auto concrete = [] {
        YL_key_id id;
        id.set_guid(key_guid);
        id.set_key_context(u"DLK");
        id.share_provider_id(std::make_shared<const WQ_string>(u"shared provider"));
        return id;
    };
    const struct {
        const char* what;
        std::function<YL_key_id()> make;
    } cases[] = {
        {"concrete", concrete},
        {"default with a GUID and texts", [&] {
             YL_key_id id = concrete();
             id.set_guid(YL_reserved_default_guid);
             return id;
         }},
        {"never set", [] { return YL_key_id(); }},
        {"set, then holding the reserved no-change GUID", [&] {
             YL_key_id id = concrete();
             id.guid() = YL_reserved_no_change_guid;
             return id;
         }},
        {"set, then holding the reserved default GUID", [&] {
             YL_key_id id = concrete();
             id.guid() = YL_reserved_default_guid;
             return id;
         }},
        {"a null shared provider id", [] {
             YL_key_id id;
             id.set_guid(key_guid);
             id.share_provider_id(std::make_shared<const WQ_string>(static_cast<const char16_t*>(nullptr)));
             return id;
         }},
        {"no shared provider id", [&] {
             YL_key_id id = concrete();
             id.share_provider_id(nullptr);
             return id;
         }},
    };
    auto text = [](bool present, const char16_t* value) {
        return present ? (value ? std::u16string(value) : std::u16string(u"<null>")) : std::u16string(u"<absent>");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        YL_key_id* cloned = nullptr;
        ASSERT_TRUE(c.make().clone(&cloned));
        std::unique_ptr<YL_key_id> expected(cloned);
        YL_encryption_key record;
        record.set_key_id(c.make());
        const YL_key_id* id = nullptr;
        ASSERT_TRUE(record.get_key_id(&id));
        EXPECT_EQ(id->get_guid(), expected->get_guid());
        EXPECT_EQ(id->is_default(), expected->is_default());
        EXPECT_EQ(*record.guid(), expected->guid());
        const char16_t* mine = nullptr;
        const char16_t* wanted = nullptr;
        bool has_mine = id->get_provider_id(&mine);
        bool has_wanted = expected->get_provider_id(&wanted);
        EXPECT_EQ(text(has_mine, mine), text(has_wanted, wanted));
        EXPECT_NE(text(has_mine, mine), u"<null>");
        has_mine = id->get_key_context(&mine);
        has_wanted = expected->get_key_context(&wanted);
        EXPECT_EQ(text(has_mine, mine), text(has_wanted, wanted));
    }
}
