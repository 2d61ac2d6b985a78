// Key identities, key records and the key element.
#include "keystore/key_records.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "foundation/scan.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "xml/xml.h"

// set_guid does not store this value but turns the id into a default one.
const GUID YL_reserved_default_guid = {0x9670BF2B, 0xDAB0, 0x4198, {0x00, 0x00, 0, 0, 0, 0, 0, 0}};
// set_guid returns at once on this value and leaves the id as it was, set or not.
const GUID YL_reserved_no_change_guid = {0x9670BF2B, 0xDAB0, 0x4198, {0x05, 0x00, 0, 0, 0, 0, 0, 0}};
// Stored like an ordinary GUID; contains reads it as a request for any user personal key.
const GUID YL_all_ones_guid = {0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

namespace {

// The failure codes of to_xml, each with the top bit set so that FAILED() holds: the first for a
// null parent, the second for a record without its mandatory parts or a concrete GUID, the third
// for an element or attribute that could not be added.
constexpr HRESULT code_bad_parent = static_cast<HRESULT>(0x80070057);
constexpr HRESULT code_incomplete = static_cast<HRESULT>(0x8000ffff);
constexpr HRESULT code_no_element = static_cast<HRESULT>(0x8007000e);

// The text members of a new record start from this null text, which hand_out tells apart from an
// empty one.
const WQ_string null_text{static_cast<const char16_t*>(nullptr)};

// out may be null when the caller only asks whether there is a text, and stays untouched when
// there is none. The pointer belongs to the text and is good only until that text is changed or
// destroyed.
bool hand_out(const WQ_string& text, const char16_t** out)
{
    if (text.is_null()) return false;
    if (out) *out = text.get_text();
    return true;
}

// The same contract for the shared texts of a key id. Missing means an empty shared_ptr here, so a
// text of length 0 still answers true.
bool hand_out(const std::shared_ptr<const WQ_string>& text, const char16_t** out)
{
    if (!text) return false;
    if (out) *out = text->get_text();
    return true;
}

// A text of a key id: a copy, made before the one it may lie in goes; null
// for a null text.
std::shared_ptr<const WQ_string> shared_text(const char16_t* text)
{
    return text ? std::make_shared<const WQ_string>(text) : nullptr;
}

bool has_text(const char16_t* text) { return text && *text; }

// The text of the first child of that name, or null when it is missing or empty.
const char16_t* child_text(WQ_xml_node* node, const char16_t* name)
{
    WQ_xml_node* child = node->get_child(0, name);
    if (!child) return nullptr;
    const char16_t* text = child->get_text();
    return has_text(text) ? text : nullptr;
}

bool add_text_child(WQ_xml_node* parent, const char16_t* name, const char16_t* text)
{
    WQ_xml_node* child = parent->add_child(name);
    if (!child) return false;
    child->set_text(text);
    return true;
}

// Base64 text to secret bytes. The decoder passes over characters outside
// the alphabet, so a text that yields no byte at all is not a secret.
bool decode_secret(const WQ_string& base64, WQ_secure_bytes& out)
{
    return base64.decode_base64(out, 0) && !out.empty();
}

}  // namespace

// ---- YL_key_id -------------------------------------------------------------

YL_key_id::YL_key_id() = default;

// Copies the state exactly, flags included, and shares the two immutable texts instead of
// duplicating them. become_clone_of differs in that it normalises the id on the way.
YL_key_id::YL_key_id(const YL_key_id& other)
    : set_(other.set_), default_(other.default_), guid_(other.guid_),
      provider_id_(other.provider_id_), key_context_(other.key_context_)
{
}

YL_key_id& YL_key_id::operator=(const YL_key_id& other)
{
    if (this != &other) {
        set_ = other.set_;
        default_ = other.default_;
        guid_ = other.guid_;
        provider_id_ = other.provider_id_;
        key_context_ = other.key_context_;
    }
    return *this;
}

// The source is left as an id that was never set: flags 0, a zero GUID and, since a moved-from
// shared_ptr is null, no texts.
YL_key_id::YL_key_id(YL_key_id&& other) noexcept
    : set_(std::exchange(other.set_, 0)), default_(std::exchange(other.default_, 0)),
      guid_(std::exchange(other.guid_, GUID{})), provider_id_(std::move(other.provider_id_)),
      key_context_(std::move(other.key_context_))
{
}

YL_key_id& YL_key_id::operator=(YL_key_id&& other) noexcept
{
    if (this != &other) {
        set_ = std::exchange(other.set_, 0);
        default_ = std::exchange(other.default_, 0);
        guid_ = std::exchange(other.guid_, GUID{});
        provider_id_ = std::move(other.provider_id_);
        key_context_ = std::move(other.key_context_);
    }
    return *this;
}

YL_key_id::~YL_key_id()
{
    provider_id_.reset();
    key_context_.reset();
    set_ = 0;
    default_ = 0;
}

// guid_ is not touched, so same_guid, has_guid and is_all_ones go on seeing the former value while
// get_guid answers false.
void YL_key_id::set_default()
{
    set_ = 1;
    default_ = 1;
}

// Replaces the pointer and not the shared text, so other ids that share the old text keep it.
void YL_key_id::set_provider_id(const char16_t* text) { provider_id_ = shared_text(text); }

void YL_key_id::set_key_context(const char16_t* text) { key_context_ = shared_text(text); }

// Direct access to the stored value. A write through it sets neither flag and bypasses the
// handling of the reserved GUIDs in set_guid, so the moving set_key_id tests for them again.
GUID& YL_key_id::guid() { return guid_; }

// True only for a concrete id. A default id and one that was never set answer false and leave out
// untouched; out may be null for a mere test.
bool YL_key_id::get_guid(GUID* out) const
{
    if (!set_ || default_) return false;
    if (out) *out = guid_;
    return true;
}

bool YL_key_id::is_default() const { return set_ && default_; }

bool YL_key_id::get_provider_id(const char16_t** out) const { return hand_out(provider_id_, out); }

bool YL_key_id::get_key_context(const char16_t** out) const { return hand_out(key_context_, out); }

// The caller owns the new object and has to delete it. The copy is normalised by become_clone_of.
bool YL_key_id::clone(YL_key_id** out) const
{
    if (!out) return false;
    auto* copy = new YL_key_id();
    copy->become_clone_of(*this);
    *out = copy;
    return true;
}

// Makes a normalised copy. A default source gives a default id with a zero GUID and no texts. Any
// other goes through set_guid, so a source that was never set yields an id that is set and holds
// the zero GUID; its provider and key context are shared.
void YL_key_id::become_clone_of(const YL_key_id& other)
{
    // The lines below reset this object before they read other, so cloning an id onto itself needs
    // a copy as its source. The recursion ends after one step, because the copy has another
    // address.
    if (&other == this) {
        const YL_key_id original(other);
        become_clone_of(original);
        return;
    }
    set_ = 0;
    default_ = 0;
    guid_ = GUID{};
    if (other.is_default()) {
        provider_id_.reset();
        key_context_.reset();
        set_default();
        return;
    }
    set_guid(other.guid_);
    provider_id_ = other.provider_id_;
    key_context_ = other.key_context_;
}

void YL_key_id::clear()
{
    provider_id_.reset();
    key_context_.reset();
    set_ = 0;
    default_ = 0;
    guid_ = GUID{};
}

// Any value but the two reserved ones is stored, the zero GUID included, and ends the default
// state. The provider and key context are kept in all cases.
void YL_key_id::set_guid(const GUID& value)
{
    if (value == YL_reserved_no_change_guid) return;
    if (value == YL_reserved_default_guid) {
        set_default();
        return;
    }
    guid_ = value;
    set_ = 1;
    default_ = 0;
}

// Compares the stored values alone, without regard to flags or texts: two cloned default ids are
// the same here, both being zero.
bool YL_key_id::same_guid(const YL_key_id& other) const { return guid_ == other.guid_; }

// Looks at the value and not at set_: an id set to the zero GUID is set and yet has no GUID by
// this test.
bool YL_key_id::has_guid() const { return !(guid_ == GUID{}); }

bool YL_key_id::is_all_ones() const { return guid_ == YL_all_ones_guid; }

// ---- YL_encryption_key -----------------------------------------------------

YL_encryption_key::YL_encryption_key()
    : algorithm_(null_text), name_(null_text), algorithm_description_(null_text), creation_time_(null_text)
{
}

// Takes the key id through become_clone_of, and only when the other record has one, so the copy's
// id is in normal form.
YL_encryption_key::YL_encryption_key(const YL_encryption_key& other)
    : algorithm_(other.algorithm_), strength_(other.strength_), name_(other.name_),
      algorithm_description_(other.algorithm_description_), inactivity_timeout_(other.inactivity_timeout_),
      creation_time_(other.creation_time_), secret_(other.secret_), present_(other.present_),
      user_personal_key_(other.user_personal_key_)
{
    if (other.present_ & YL_key_has_key_id) key_id_.become_clone_of(other.key_id_);
}

// The source's presence bits become 0, so its getters answer false even though strength_ and
// inactivity_timeout_ keep their values.
YL_encryption_key::YL_encryption_key(YL_encryption_key&& other) noexcept
    : algorithm_(std::move(other.algorithm_)), strength_(other.strength_), name_(std::move(other.name_)),
      algorithm_description_(std::move(other.algorithm_description_)),
      inactivity_timeout_(other.inactivity_timeout_), key_id_(std::move(other.key_id_)),
      creation_time_(std::move(other.creation_time_)), secret_(std::move(other.secret_)),
      present_(std::exchange(other.present_, 0)), user_personal_key_(std::exchange(other.user_personal_key_, false))
{
}

YL_encryption_key& YL_encryption_key::operator=(YL_encryption_key&& other) noexcept
{
    if (this == &other) return *this;
    key_id_ = std::move(other.key_id_);
    algorithm_ = std::move(other.algorithm_);
    strength_ = other.strength_;
    name_ = std::move(other.name_);
    algorithm_description_ = std::move(other.algorithm_description_);
    inactivity_timeout_ = other.inactivity_timeout_;
    creation_time_ = std::move(other.creation_time_);
    secret_ = std::move(other.secret_);
    present_ = std::exchange(other.present_, 0);
    user_personal_key_ = std::exchange(other.user_personal_key_, false);
    return *this;
}

YL_encryption_key& YL_encryption_key::operator=(const YL_encryption_key& other)
{
    if (this == &other) return *this;
    // The clear is needed because this record may already hold an id, whose GUID and texts would
    // otherwise stay in key_id_ after the bit is gone.
    if (other.present_ & YL_key_has_key_id)
        key_id_.become_clone_of(other.key_id_);
    else
        key_id_.clear();
    algorithm_ = other.algorithm_;
    strength_ = other.strength_;
    name_ = other.name_;
    algorithm_description_ = other.algorithm_description_;
    inactivity_timeout_ = other.inactivity_timeout_;
    creation_time_ = other.creation_time_;
    // The old secret is wiped as it is replaced, also beyond the new one's end.
    secret_ = other.secret_;
    present_ = other.present_;
    user_personal_key_ = other.user_personal_key_;
    return *this;
}

YL_encryption_key::~YL_encryption_key()
{
    clear_secret();
}

// Name and strength come together but have a bit each, and is_complete wants both. The bits make
// values visible: a getter looks at its bit before it looks at the value.
void YL_encryption_key::set_algorithm(const char16_t* name, DWORD strength)
{
    algorithm_.assign(name);
    strength_ = strength;
    present_ |= YL_key_has_algorithm | YL_key_has_strength;
}

void YL_encryption_key::set_algorithm_description(const char16_t* text)
{
    algorithm_description_.assign(text);
    present_ |= YL_key_has_algorithm_description;
}

void YL_encryption_key::set_name(const char16_t* text)
{
    name_.assign(text);
    present_ |= YL_key_has_name;
}

void YL_encryption_key::set_inactivity_timeout(DWORD value)
{
    inactivity_timeout_ = value;
    present_ |= YL_key_has_inactivity_timeout;
}

void YL_encryption_key::set_creation_time(const char16_t* text)
{
    creation_time_.assign(text);
    present_ |= YL_key_has_creation_time;
}

// A text that cannot be decoded is only reported to the trace and leaves the former secret, if
// there was one, in place.
void YL_encryption_key::set_secret(const WQ_string& base64)
{
    WQ_secure_bytes decoded;
    if (!decode_secret(base64, decoded)) {
        trace(u"YL_encryption_key::set_secret", u"Failed to convert base64 encoded secret\n");
        return;
    }
    set_secret(decoded.data(), static_cast<DWORD>(decoded.size()));
}

// Stores a copy, so the caller keeps its bytes. If memory runs out the record ends up without a
// secret rather than with the old one, and the caller learns of it only through get_secret.
void YL_encryption_key::set_secret(const uint8_t* bytes, DWORD length)
{
    // A secret of the same length is overwritten where it lies (decrypting
    // every secret of a store replaces each with one of its own size).
    if ((present_ & YL_key_has_secret) && bytes && length && secret_.size() == length) {
        // memmove, because bytes may overlap the stored secret, for instance when the pointer came
        // from get_secret. Pointers handed out earlier stay valid on this path, which the
        // assignment below does not promise.
        std::memmove(secret_.data(), bytes, length);
        return;
    }
    // bytes may lie inside the old secret; the assignment copies them first.
    try {
        secret_.assign(bytes, length);
    } catch (const std::bad_alloc&) {
        clear_secret();
        trace(u"YL_encryption_key::set_secret", u"Failed to allocate secret\n");
        return;
    }
    present_ |= YL_key_has_secret;
}

void YL_encryption_key::set_key_context(const char16_t* text)
{
    // Ignored without a key id, so set_key_id has to come first. A later set_key_id replaces the
    // context along with the id.
    if (present_ & YL_key_has_key_id) key_id_.set_key_context(text);
}

void YL_encryption_key::set_user_personal_key(bool flag) { user_personal_key_ = flag; }

bool YL_encryption_key::is_user_personal_key() const { return user_personal_key_; }

// Points into the record and is good only as long as that lives. Unlike YL_key_id::get_guid it
// answers for a default id too.
const GUID* YL_encryption_key::guid() const { return (present_ & YL_key_has_key_id) ? &key_id_.guid_ : nullptr; }

bool YL_encryption_key::get_key_id(const YL_key_id** out) const
{
    if (!(present_ & YL_key_has_key_id)) return false;
    if (out) *out = &key_id_;
    return true;
}

bool YL_encryption_key::get_algorithm(const char16_t** out) const
{
    return (present_ & YL_key_has_algorithm) && hand_out(algorithm_, out);
}

// Accepts exactly four characters: W, Q and two hexadecimal digits in either case. Any other name
// answers false and leaves out alone.
bool YL_encryption_key::get_algorithm_id(DWORD* out) const
{
    if (!(present_ & YL_key_has_algorithm) || algorithm_.length() != 4) return false;
    const char16_t* text = algorithm_.get_text();
    if (text[0] != u'W' || text[1] != u'Q') return false;
    DWORD value = 0;
    for (int i = 2; i < 4; ++i) {
        char16_t c = text[i];
        DWORD digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            return false;
        // Moves the digits read so far up by four bits: WQ1f gives 0 * 16 + 1 = 1 and then 1 * 16
        // + 15 = 31.
        value = value * 16 + digit;
    }
    if (out) *out = value;
    return true;
}

bool YL_encryption_key::get_algorithm_description(const char16_t** out) const
{
    return (present_ & YL_key_has_algorithm_description) && hand_out(algorithm_description_, out);
}

bool YL_encryption_key::get_name(const char16_t** out) const
{
    return (present_ & YL_key_has_name) && hand_out(name_, out);
}

bool YL_encryption_key::get_creation_time(const char16_t** out) const
{
    return (present_ & YL_key_has_creation_time) && hand_out(creation_time_, out);
}

// Hands out the stored bytes themselves and not a copy, so the pointer must not be used after
// clear_secret, a secret of another length or the end of the record. Either argument may be null.
bool YL_encryption_key::get_secret(const uint8_t** out, DWORD* length) const
{
    if (!(present_ & YL_key_has_secret)) return false;
    if (out) *out = secret_.data();
    if (length) *length = static_cast<DWORD>(secret_.size());
    return true;
}

bool YL_encryption_key::get_strength(DWORD* out) const
{
    if (!(present_ & YL_key_has_strength)) return false;
    if (out) *out = strength_;
    return true;
}

bool YL_encryption_key::get_inactivity_timeout(DWORD* out) const
{
    if (!(present_ & YL_key_has_inactivity_timeout)) return false;
    if (out) *out = inactivity_timeout_;
    return true;
}

// Two records differ when their GUID or key context does; name, algorithm, provider id and secret
// play no part. identity_of has to express the same rule, or from_xml would drop other records
// than those this test calls alike.
bool YL_encryption_key::differs(const YL_encryption_key& other) const
{
    const YL_key_id* mine = nullptr;
    const YL_key_id* theirs = nullptr;
    bool have_mine = get_key_id(&mine);
    bool have_theirs = other.get_key_id(&theirs);
    // Reached when at least one side has no key id: two records without one are alike, while one
    // with and one without differ.
    if (!have_mine || !have_theirs) return have_mine != have_theirs;
    if (!mine->same_guid(*theirs)) return true;
    const char16_t* a = nullptr;
    const char16_t* b = nullptr;
    bool has_a = mine->get_key_context(&a);
    bool has_b = theirs->get_key_context(&b);
    if (!has_a && !has_b) return false;
    // An absent context differs from an empty one. Two present ones are compared exactly, case
    // included.
    if (has_a != has_b) return true;
    return std::u16string_view(a) != std::u16string_view(b);
}

// A strict ordering by name, fit for sorting. Records without a name come before named ones and
// rank equal among themselves. Code units decide, so B (0x42) comes before a (0x61).
bool YL_encryption_key::less(const YL_encryption_key& other) const
{
    const char16_t* a = nullptr;
    const char16_t* b = nullptr;
    bool has_a = get_name(&a);
    bool has_b = other.get_name(&b);
    if (!has_a) return has_b;
    if (!has_b) return false;
    return std::u16string_view(a) < std::u16string_view(b);  // char16_t compares unsigned
}

// Bytes and bit go together, or get_secret would answer true with an empty secret.
void YL_encryption_key::clear_secret()
{
    secret_.clear();
    present_ &= ~static_cast<uint32_t>(YL_key_has_secret);
}

// Stores the normalised form, so a default id loses its provider and key context. Passing this
// record's own id works as well, through the self-clone case of become_clone_of.
void YL_encryption_key::set_key_id(const YL_key_id& id)
{
    key_id_.become_clone_of(id);
    present_ |= YL_key_has_key_id;
}

void YL_encryption_key::set_key_id(YL_key_id&& id)
{
    // Only a plain concrete id is its own clone; any other takes the clone's path.
    GUID guid{};
    // get_guid is false for default and never-set ids, so both are cloned, as is an id whose
    // reserved GUID was written through guid().
    if (id.get_guid(&guid) && guid != YL_reserved_default_guid && guid != YL_reserved_no_change_guid)
        key_id_ = std::move(id);
    else
        key_id_.become_clone_of(id);
    present_ |= YL_key_has_key_id;
}

// The four parts that to_xml cannot do without; secret, description, timeout and creation time are
// optional.
bool YL_encryption_key::is_complete() const
{
    constexpr uint32_t mandatory = YL_key_has_algorithm | YL_key_has_name | YL_key_has_key_id | YL_key_has_strength;
    return (present_ & mandatory) == mandatory;
}

// Writes id, algorithm and strength as attributes and the rest as child elements, under the names
// that get_instance reads back. The first insertion that fails ends the work, and the key element
// then stays under parent as far as it was built.
HRESULT YL_encryption_key::to_xml(WQ_xml_node* parent, bool include_secret) const
{
    const char16_t* fn = u"YL_encryption_key::to_xml";
    if (!parent) return code_bad_parent;
    if (!is_complete()) {
        trace(fn, u"All mandatory parameters where not set\n");
        return code_incomplete;
    }
    WQ_xml_node* key = parent->add_child(u"key");
    if (!key) {
        trace(fn, u"Failed to allocate key node\n");
        return code_no_element;
    }
    GUID id{};
    // is_complete only tests that a key id is present. A default id passes that test but has no
    // GUID to write, so the record is refused here.
    if (!key_id_.get_guid(&id)) {
        trace(fn, u"Failed to get id of this key\n");
        return code_incomplete;
    }
    if (!key->set_attribute(u"id", WQ_guid(id).get_text())) {
        trace(fn, u"Failed to add id attribute\n");
        return code_no_element;
    }
    if (!key->set_attribute(u"algorithm", algorithm_.get_text())) {
        trace(fn, u"Failed to add algorithm attribute\n");
        return code_no_element;
    }
    if (!key->set_attribute(u"strength", WQ_stringf(u"%lu", strength_).get_text())) {
        trace(fn, u"Failed to add strength attribute\n");
        return code_no_element;
    }
    if (!add_text_child(key, u"name", name_.get_text())) {
        trace(fn, u"Failed to insert name node\n");
        return code_no_element;
    }
    if ((present_ & YL_key_has_algorithm_description) &&
        !add_text_child(key, u"algorithm_description", algorithm_description_.get_text())) {
        trace(fn, u"Inserting algorithm description node failed\n");
        return code_no_element;
    }
    if (present_ & YL_key_has_inactivity_timeout) {
        // The two special values are written as the words get_instance looks for, any other value,
        // such as 300, as decimal digits.
        WQ_string text = inactivity_timeout_ == YL_timeout_infinite  ? WQ_string(u"infinite")
                         : inactivity_timeout_ == YL_timeout_default ? WQ_string(u"default")
                                                                     : WQ_stringf(u"%lu", inactivity_timeout_);
        if (!add_text_child(key, u"inactivity_timeout", text.get_text())) {
            trace(fn, u"Inserting inactivity timeout node failed\n");
            return code_no_element;
        }
    }
    if ((present_ & YL_key_has_creation_time) &&
        !add_text_child(key, u"creation_time", creation_time_.get_text())) {
        trace(fn, u"Inserting creation time node failed\n");
        return code_no_element;
    }
    // The secret is written only on request, as base64 of the stored bytes just as they are;
    // nothing is encrypted here.
    if (include_secret && (present_ & YL_key_has_secret)) {
        WQ_string base64(secret_.data(), secret_.size(), 0);
        if (!add_text_child(key, u"secret", base64.get_text())) {
            trace(fn, u"Inserting secret node failed!\n");
            return code_no_element;
        }
    }
    // Provider and key context have no presence bit of their own, so the getters of the id tell
    // whether there is anything to write.
    const char16_t* text = nullptr;
    if (key_id_.get_provider_id(&text) && !add_text_child(key, u"provider_id", text)) {
        trace(fn, u"Inserting provider id node failed\n");
        return code_no_element;
    }
    if (key_id_.get_key_context(&text) && !add_text_child(key, u"key_context", text)) {
        trace(fn, u"Inserting key context node failed\n");
        return code_no_element;
    }
    // The element has no content: its mere presence is the flag, and get_instance reads it that
    // way.
    if (user_personal_key_ && !key->add_child(u"user_personal_key")) {
        trace(fn, u"Inserting user personal key node failed\n");
        return code_no_element;
    }
    return YL_xml_ok;
}

// Builds a record from one key element; the caller owns the result. A missing or empty id,
// strength, algorithm or name makes the answer null, while trouble in an optional part only leaves
// that part unset.
YL_encryption_key* YL_encryption_key::get_instance(WQ_xml_node* key_node)
{
    const char16_t* fn = u"YL_encryption_key::get_instance";
    auto* record = new YL_encryption_key();
    // The early exits go through this helper because the record is a plain pointer: a bare return
    // would leak it.
    auto fail = [&](const char16_t* message) -> YL_encryption_key* {
        trace(fn, message);
        delete record;
        return nullptr;
    };
    if (!key_node) return fail(u"key_node is NULL\n");

    WQ_xml_attrib* id_attribute = key_node->get_attribute(0, u"id");
    if (!id_attribute) return fail(u"Failed to get id attribute from XML key\n");
    const char16_t* id_text = id_attribute->get_value();
    if (!has_text(id_text)) return fail(u"Failed to get value of id attribute\n");
    YL_key_id id;
    id.set_guid(*WQ_guid(id_text).get_guid());
    // Provider and key context have to be in the id before set_key_id, which stores a clone and
    // would not see later changes.
    if (const char16_t* text = child_text(key_node, u"provider_id")) id.set_provider_id(text);
    if (const char16_t* text = child_text(key_node, u"key_context")) id.set_key_context(text);
    record->set_key_id(id);

    WQ_xml_attrib* strength_attribute = key_node->get_attribute(0, u"strength");
    if (!strength_attribute) return fail(u"Failed to get strength attribute from XML key\n");
    const char16_t* strength_text = strength_attribute->get_value();
    if (!has_text(strength_text)) return fail(u"Failed to get value of strength attribute\n");
    int32_t strength = 0;
    if (!WQ_scan_decimal(strength_text, strength)) return fail(u"Strength attribute is not a number\n");

    WQ_xml_attrib* algorithm_attribute = key_node->get_attribute(0, u"algorithm");
    if (!algorithm_attribute) return fail(u"Failed to get algorithm attribute from XML key\n");
    const char16_t* algorithm = algorithm_attribute->get_value();
    if (!has_text(algorithm)) return fail(u"Failed to get value of algorithm attribute\n");
    record->set_algorithm(algorithm, static_cast<DWORD>(strength));

    WQ_xml_node* name_node = key_node->get_child(0, u"name");
    if (!name_node) return fail(u"Failed to get name node of key\n");
    if (!has_text(name_node->get_text())) return fail(u"Failed to get name of key\n");
    record->set_name(name_node->get_text());

    if (const char16_t* text = child_text(key_node, u"algorithm_description"))
        record->set_algorithm_description(text);

    if (WQ_xml_node* secret = key_node->get_child(0, u"secret")) {
        // An empty or undecodable secret does not reject the record; it is kept without one, and
        // get_secret answers false.
        if (has_text(secret->get_text())) {
            WQ_secure_bytes decoded;
            if (decode_secret(WQ_string(secret->get_text()), decoded))
                record->set_secret(decoded.data(), static_cast<DWORD>(decoded.size()));
            else
                trace(fn, u"Failed to convert base64 encoded secret\n");
        } else {
            trace(fn, u"Secret node specified but no value was found\n");
        }
    }

    // The two words are tried before the number and in any case of letters. Other text leaves the
    // timeout unset, so to_xml writes no element for it.
    if (const char16_t* text = child_text(key_node, u"inactivity_timeout")) {
        int32_t value = 0;
        if (WQ_equals_ascii_nocase(text, u"default"))
            record->set_inactivity_timeout(YL_timeout_default);
        else if (WQ_equals_ascii_nocase(text, u"infinite"))
            record->set_inactivity_timeout(YL_timeout_infinite);
        else if (WQ_scan_decimal(text, value))
            record->set_inactivity_timeout(static_cast<DWORD>(value));
        else
            trace(fn, u"Incativity specified is not a number,nor default or infinite and will be ignored\n");
    }

    if (const char16_t* text = child_text(key_node, u"creation_time")) record->set_creation_time(text);
    if (key_node->get_child(0, u"user_personal_key")) record->set_user_personal_key(true);
    return record;
}

// ---- YL_encryption_keys ----------------------------------------------------

HRESULT YL_encryption_keys::to_xml(WQ_xml_node* parent, bool include_secret) const
{
    if (!parent) return code_bad_parent;
    WQ_xml_node* keys = parent->add_child(u"keys");
    if (!keys) {
        trace(u"YL_encryption_keys::to_xml", u"Inserting keys node failed\n");
        return code_no_element;
    }
    // Stops at the first record that fails and passes its code on; the records written before it
    // stay under the new element. An empty list still gets its keys element.
    for (const YL_encryption_key& key : keys_) {
        HRESULT hr = key.to_xml(keys, include_secret);
        if (hr != YL_xml_ok) return hr;
    }
    return YL_xml_ok;
}

namespace {

// What differs compares, as one text: records without a key id are all
// alike; with one, the GUID and the key context (absent or its exact text).
std::u16string identity_of(const YL_encryption_key& key)
{
    const YL_key_id* id = nullptr;
    // The minus sign cannot clash with the text of a record that has a key id, since that begins
    // with a plus sign.
    if (!key.get_key_id(&id)) return u"-";
    // One sign and the 16 bytes of the GUID as eight char16_t make nine units. A key context abc
    // adds the letter c and three more, thirteen in all.
    std::u16string text(1 + sizeof(GUID) / sizeof(char16_t), u'+');
    std::memcpy(&text[1], key.guid(), sizeof(GUID));
    const char16_t* context = nullptr;
    if (id->get_key_context(&context)) {
        // The letter keeps an empty context apart from an absent one, as differs does.
        text += u'c';
        text += context;
    }
    return text;
}

}  // namespace

// Reads the key elements in their order into a new list that the caller owns. A null node gives an
// empty list, but a single element refused by get_instance makes the whole answer null.
YL_encryption_keys* YL_encryption_keys::from_xml(WQ_xml_node* keys_node)
{
    auto* list = new YL_encryption_keys();
    if (!keys_node) return list;
    // Duplicates are found by identity in constant time each, so a list of
    // tens of thousands of keys is read in linear time.
    std::unordered_set<std::u16string> seen;
    size_t count = 0;
    while (keys_node->get_child(static_cast<int>(count), u"key")) ++count;
    // Room for all at once: growing would copy every record read so far.
    list->keys_.reserve(count);
    seen.reserve(count);
    for (int index = 0;; ++index) {
        WQ_xml_node* key_node = keys_node->get_child(index, u"key");
        if (!key_node) break;
        YL_encryption_key* record = YL_encryption_key::get_instance(key_node);
        if (!record) {
            delete list;
            return nullptr;
        }
        // The first of the records that do not differ wins.
        if (seen.insert(identity_of(*record)).second) list->keys_.push_back(*record);
        // The list holds its own copy, so the record is freed whether it was kept or was a
        // duplicate.
        delete record;
    }
    return list;
}

// Goes by GUID alone: unlike differs, it does not compare key contexts, so an id matches a record
// with the same GUID and another context.
bool YL_encryption_keys::contains(const YL_key_id& id) const
{
    for (const YL_encryption_key& key : keys_) {
        const YL_key_id* mine = nullptr;
        if (key.get_key_id(&mine) && mine->same_guid(id)) return true;
        // With the all-ones id any user personal key will do, whatever its own GUID and even
        // without a key id.
        if (id.is_all_ones() && key.is_user_personal_key()) return true;
    }
    return false;
}
