// Key identities and key records, and the key element ("keys"/"key") in
// which they travel to and from the core service and the provider documents.
// The key-store file keeps keys in a form of its own (KeyInfo/KeyData).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/secure_memory.h"
#include "foundation/wq_string.h"
#include "platform/types.h"

class WQ_xml_node;

// The reserved GUIDs of key identities.
extern const GUID YL_reserved_default_guid;    // {9670BF2B-DAB0-4198-0000-000000000000}
extern const GUID YL_reserved_no_change_guid;  // {9670BF2B-DAB0-4198-0500-000000000000}
extern const GUID YL_all_ones_guid;            // sixteen 0xff bytes

// Result codes of the key-element writers.
constexpr HRESULT YL_xml_ok = 0;

// A key's name: a GUID, and optionally the provider that owns it and a
// provider-defined key context ("DLK" for the default local key).
class YL_key_id {
 public:
    YL_key_id();
    YL_key_id(const YL_key_id& other);
    YL_key_id& operator=(const YL_key_id& other);
    // Moving leaves other a new id.
    YL_key_id(YL_key_id&& other) noexcept;
    YL_key_id& operator=(YL_key_id&& other) noexcept;

    virtual ~YL_key_id();
    // Marks the id as the reserved default identity.
    virtual void set_default();
    // Replaces the text with a copy; null leaves it absent.
    virtual void set_provider_id(const char16_t* text);
    virtual void set_key_context(const char16_t* text);
    // The stored GUID, whatever the flags say.
    virtual GUID& guid();
    // True only for a set, non-default id; copies the GUID out when asked.
    virtual bool get_guid(GUID* out = nullptr) const;
    virtual bool is_default() const;
    // Hand out the stored text (not a copy); true when present.
    virtual bool get_provider_id(const char16_t** out) const;
    virtual bool get_key_context(const char16_t** out) const;
    // A new id the caller deletes: a default id copies as a bare default id.
    virtual bool clone(YL_key_id** out) const;
    virtual void clear();

    // The no-change GUID does nothing; the default GUID sets both flags and
    // keeps the stored GUID; any other value is stored as a concrete id.
    void set_guid(const GUID& value);
    bool same_guid(const YL_key_id& other) const;
    // Takes a text many ids share (a provider id made once) instead of a
    // copy; a null text (or pointer) leaves the provider id absent.
    void share_provider_id(std::shared_ptr<const WQ_string> text)
    {
        if (text && text->is_null()) text.reset();
        provider_id_ = std::move(text);
    }
    bool has_guid() const;
    bool is_all_ones() const;

 private:
    friend class YL_encryption_key;
    // Makes this id what clone would make of other, without allocating.
    void become_clone_of(const YL_key_id& other);


    uint32_t set_ = 0;
    uint32_t default_ = 0;
    GUID guid_{};
    // Absent when null. Never changed once made, so copies of an id share
    // them; the last owner's release wipes them.
    std::shared_ptr<const WQ_string> provider_id_;
    std::shared_ptr<const WQ_string> key_context_;
};

// Presence bits of the fields of a key record.
enum YL_key_field : uint32_t {
    YL_key_has_algorithm = 0x01,
    YL_key_has_name = 0x02,
    YL_key_has_inactivity_timeout = 0x04,
    YL_key_has_key_id = 0x08,
    YL_key_has_strength = 0x10,
    YL_key_has_creation_time = 0x20,
    YL_key_has_secret = 0x80,
    YL_key_has_algorithm_description = 0x100,
};

constexpr DWORD YL_timeout_infinite = 0xffffffff;
constexpr DWORD YL_timeout_default = 0xfffffffe;

// A full key record: identity, algorithm, strength, name, optional
// description, inactivity timeout, creation time, the personal-key mark and
// the secret, which is wiped whenever it is released or replaced.
class YL_encryption_key {
 public:
    YL_encryption_key();
    YL_encryption_key(const YL_encryption_key& other);
    YL_encryption_key& operator=(const YL_encryption_key& other);
    // Moving hands over the key id's texts and the secret's block without
    // copying them; the moved-from record is empty.
    YL_encryption_key(YL_encryption_key&& other) noexcept;
    YL_encryption_key& operator=(YL_encryption_key&& other) noexcept;

    virtual ~YL_encryption_key();
    // Writes the key element under parent; 0, 0x80070057 (no parent),
    // 0x8000ffff (incomplete record or no concrete id) or 0x8007000e.
    virtual HRESULT to_xml(WQ_xml_node* parent, bool include_secret) const;
    virtual void set_algorithm(const char16_t* name, DWORD strength);
    virtual void set_algorithm_description(const char16_t* text);
    virtual void set_name(const char16_t* text);
    virtual void set_inactivity_timeout(DWORD value);
    virtual void set_creation_time(const char16_t* text);
    // From base64 text; a text that does not decode changes nothing.
    virtual void set_secret(const WQ_string& base64);
    virtual void set_secret(const uint8_t* bytes, DWORD length);
    virtual void set_key_context(const char16_t* text);
    virtual void set_user_personal_key(bool flag);
    virtual bool is_user_personal_key() const;
    // The key id's GUID, or null without a key id.
    virtual const GUID* guid() const;
    // Getters hand out the stored value (not a copy); true when present.
    virtual bool get_key_id(const YL_key_id** out) const;
    virtual bool get_algorithm(const char16_t** out) const;
    // True only for an algorithm name of the form "WQ%02X" ("WQ12" gives 0x12).
    virtual bool get_algorithm_id(DWORD* out) const;
    virtual bool get_algorithm_description(const char16_t** out) const;
    virtual bool get_name(const char16_t** out) const;
    virtual bool get_creation_time(const char16_t** out) const;
    virtual bool get_secret(const uint8_t** out, DWORD* length = nullptr) const;
    virtual bool get_strength(DWORD* out) const;
    virtual bool get_inactivity_timeout(DWORD* out) const;
    // Identity comparison: GUIDs, then the key contexts (letter case matters).
    virtual bool differs(const YL_encryption_key& other) const;
    // Ordering by name: no name first, then code unit by code unit.
    virtual bool less(const YL_encryption_key& other) const;
    virtual void clear_secret();

    // Stores a clone of the id; the second takes the id's texts over.
    void set_key_id(const YL_key_id& id);
    void set_key_id(YL_key_id&& id);
    // Runs crypt(bytes, length) on the secret where it lies; false without
    // a secret or when crypt fails (the secret is then as crypt left it).
    template <class Crypt>
    bool crypt_secret(Crypt&& crypt)
    {
        if (!(present_ & YL_key_has_secret) || secret_.empty()) return false;
        return crypt(secret_.data(), static_cast<DWORD>(secret_.size()));
    }
    // The presence bits (YL_key_field).
    uint32_t presence() const { return present_; }
    // Algorithm, name, key id and strength are all set.
    bool is_complete() const;

    // A new record from a key element, or null (traced) when it cannot be read.
    static YL_encryption_key* get_instance(WQ_xml_node* key_node);

 private:
    WQ_string algorithm_;
    DWORD strength_ = 0;
    WQ_string name_;
    WQ_string algorithm_description_;
    DWORD inactivity_timeout_ = 0;
    // A clone of the id handed in, held in place so that copying a record
    // allocates nothing for it; present with YL_key_has_key_id.
    YL_key_id key_id_;
    WQ_string creation_time_;
    // A key of up to 256 bits lies in the record itself.
    WQ_secure_small_bytes<32> secret_;
    uint32_t present_ = 0;
    bool user_personal_key_ = false;
};

// A list of key records held by value, with their "keys" element form.
class YL_encryption_keys {
 public:
    YL_encryption_keys() = default;
    YL_encryption_keys(const YL_encryption_keys&) = default;
    YL_encryption_keys& operator=(const YL_encryption_keys&) = default;
    virtual ~YL_encryption_keys() = default;

    // Adds a "keys" element under parent and every record under it in order;
    // the first failing record's code is returned at once.
    virtual HRESULT to_xml(WQ_xml_node* parent, bool include_secret) const;

    // A new list (the caller deletes it) from a "keys" element: null when any
    // key element fails; records equal to an earlier one are dropped. A null
    // element gives an empty list.
    static YL_encryption_keys* from_xml(WQ_xml_node* keys_node);

    // True when some record has the id's GUID; the all-ones GUID also matches
    // the user's personal key.
    bool contains(const YL_key_id& id) const;

    void add(const YL_encryption_key& key) { keys_.push_back(key); }
    void add(YL_encryption_key&& key) { keys_.push_back(std::move(key)); }
    // A new empty record at the end, to be filled where it lies.
    YL_encryption_key& add_empty() { return keys_.emplace_back(); }
    // Drops the records from index n on.
    void truncate(size_t n)
    {
        if (n < keys_.size()) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(n), keys_.end());
    }
    // Room for n records in all, so that adding them moves none.
    void reserve(size_t n) { keys_.reserve(n); }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const YL_encryption_key& operator[](size_t i) const { return keys_[i]; }
    YL_encryption_key& operator[](size_t i) { return keys_[i]; }
    std::vector<YL_encryption_key>::const_iterator begin() const { return keys_.begin(); }
    std::vector<YL_encryption_key>::const_iterator end() const { return keys_.end(); }
    void clear() { keys_.clear(); }

 private:
    std::vector<YL_encryption_key> keys_;
};
