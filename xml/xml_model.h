// The only implementations of the XML interfaces (WQXML_doc, WQXML_node,
// WQXML_attrib) and the wiping text buffer they keep their strings in. Other
// subsystems use xml/xml.h; this header is for the XML code itself, its
// tests, fuzzers and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/scan.h"
#include "xml/xml.h"
#include "xml/xml_memory.h"

// A growable NUL-terminated UTF-16 buffer; empty ones hold no block. Every
// block it gives up is zero-filled first, since texts and values carry key
// material.
class WQXML_text {
 public:
    WQXML_text() noexcept = default;
    explicit WQXML_text(std::u16string_view text) { assign(text); }
    ~WQXML_text() { release(); }
    WQXML_text(const WQXML_text&) = delete;
    WQXML_text& operator=(const WQXML_text&) = delete;
    WQXML_text(WQXML_text&& other) noexcept;
    WQXML_text& operator=(WQXML_text&& other) noexcept;

    const char16_t* c_str() const noexcept { return data_ ? data_ : u""; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::u16string_view view() const noexcept { return {c_str(), size_}; }
    char16_t* data() noexcept { return data_; }

    void assign(std::u16string_view text);
    void append(std::u16string_view text);
    void append(const char16_t* text, size_t count) { append(std::u16string_view(text, count)); }
    void push_back(char16_t c)
    {
        if (size_ == capacity_) grow(size_t(size_) + 1);
        data_[size_++] = c;
        data_[size_] = 0;
    }
    // Room for at least total characters without another allocation.
    void reserve(size_t total)
    {
        if (total > capacity_) grow(total);
    }
    // Cuts to count characters (count <= size), wiping what is cut off.
    void truncate(size_t count) noexcept;
    // Empties the text, wiping it and keeping the block.
    void clear() noexcept { truncate(0); }

 private:
    void grow(size_t needed);
    void release() noexcept;

    char16_t* data_ = nullptr;
    // 32 bits keep elements small; longer texts are refused as out of memory.
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// A new string of length characters for a caller (its terminator set, the
// rest to be filled), freed with WQXML_free_string.
char16_t* WQXML_allocate_string(size_t length);
// A new string holding the text, freed with WQXML_free_string.
char16_t* WQXML_new_string(std::u16string_view text);
// Wipes and frees what WQXML_allocate_string or WQXML_new_string handed out.
void WQXML_free_string(char16_t* text) noexcept;

// ASCII case-insensitive equality of two texts: A-Z equal a-z, every other
// code unit compares by value. Inline, as every lookup by name runs it on
// every element it passes.
inline bool WQXML_equal_names(std::u16string_view a, std::u16string_view b) noexcept
{
    return WQ_equals_ascii_nocase(a, b);
}

// A text carved from a document's memory: NUL-terminated, empty ones hold
// no block, and every block it gives up is wiped first, since texts and
// values carry key material. The memory is the owning element's.
class WQXML_carved_text {
 public:
    const char16_t* c_str() const noexcept { return data_ ? data_ : u""; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::u16string_view view() const noexcept { return {c_str(), size_}; }
    // Whether no code unit of the text is one the writer escapes, noted
    // whenever the text changes so that writing need not look.
    bool plain() const noexcept { return plain_; }

    // text may be a part of this very text.
    void assign(WQXML_memory& memory, std::u16string_view text);
    // Replaces the text by room for room characters to be filled; finish
    // with the number of characters written.
    char16_t* fresh(WQXML_memory& memory, size_t room);
    void finish(WQXML_memory& memory, size_t written) noexcept;
    void release(WQXML_memory& memory) noexcept;

 private:
    char16_t* data_ = nullptr;
    // 32 bits keep elements small; longer texts are refused as out of memory.
    uint32_t size_ = 0;
    uint32_t capacity_ : 31 = 0;
    uint32_t plain_ : 1 = 1;
};

class WQXML_node;

class WQXML_attrib final : public WQ_xml_attrib {
 public:
    WQXML_attrib(const WQXML_attrib&) = delete;
    WQXML_attrib& operator=(const WQXML_attrib&) = delete;

    const char16_t* get_name() const override { return name_chars(); }
    const char16_t* get_value() const override { return value_.c_str(); }

    std::u16string_view name() const noexcept { return {name_chars(), name_size_}; }
    std::u16string_view value() const noexcept { return value_.view(); }
    bool plain_value() const noexcept { return value_.plain(); }
    WQXML_attrib* next() const noexcept { return next_; }

 private:
    friend class WQXML_node;

    WQXML_attrib() = default;
    ~WQXML_attrib() = default;
    // A new attribute, not yet in any list, with an empty value.
    static WQXML_attrib* create(WQXML_memory& memory, std::u16string_view name);
    static void free(WQXML_memory& memory, WQXML_attrib* attribute) noexcept;
    // The name, which never changes, is kept right behind the object.
    const char16_t* name_chars() const noexcept { return reinterpret_cast<const char16_t*>(this + 1); }

    WQXML_attrib* next_ = nullptr;
    // The previous attribute; for the first one, the last.
    WQXML_attrib* previous_ = nullptr;
    WQXML_carved_text value_;
    uint32_t name_size_ = 0;
};

class WQXML_node final : public WQ_xml_node {
 public:
    // A detached element carved from memory; owned by the caller until it
    // is appended.
    static WQXML_node* create(WQXML_memory& memory, std::u16string_view name);
    // The same in a new memory of its own, which goes with its last element.
    static WQXML_node* create_alone(std::u16string_view name);
    WQXML_node(const WQXML_node&) = delete;
    WQXML_node& operator=(const WQXML_node&) = delete;

    const char16_t* get_name() const override { return name_chars(); }
    WQ_xml_attrib* get_attribute(int index, const char16_t* name) override;
    BOOL set_attribute(const char16_t* name, const char16_t* value) override;
    BOOL set_attribute_xml(const char16_t* name, const char16_t* escaped_value) override;
    void remove_attribute(const char16_t* name) override;
    const char16_t* get_attribute_value(const char16_t* name) const override;
    const char16_t* get_text() const override { return text_.c_str(); }
    void set_text(const char16_t* text) override;
    void set_text_xml(const char16_t* escaped_text) override;
    char16_t* get_all_text() const override;
    bool has_children() const override { return first_child_ != nullptr; }
    WQ_xml_node* get_child(int index, const char16_t* name) override;
    WQ_xml_node* find_descendant(const char16_t* name) override;
    WQ_xml_node* add_child(const char16_t* name) override;
    void append_child(WQ_xml_node* node) override;
    void remove_child(WQ_xml_node* node) override;
    WQ_xml_node* find_child_by_attribute(const char16_t* attribute_name, const char16_t* value) override;
    WQ_xml_node* find_first_path(const char16_t* path) override;
    WQ_xml_node* find_path(const char16_t* path) override;
    WQ_xml_node* get_parent() override { return parent_; }
    WQ_xml_node* copy_node(WQ_xml_node* source, WQ_xml_node* parent) override;
    BOOL copy_children(WQ_xml_node* source, WQ_xml_node* destination, const char16_t* name) override;
    void destroy() override;
    bool equals(const WQ_xml_node* other) const override;
    bool differs(const WQ_xml_node* other) const override { return !equals(other); }
    bool equals_deep(const WQ_xml_node* other) const override;
    void get_text_xml(WQ_string& out) const override;

    // Direct access for the parser, the writer and the document.
    std::u16string_view name() const noexcept { return {name_chars(), name_size_}; }
    std::u16string_view text() const noexcept { return text_.view(); }
    bool plain_text() const noexcept { return text_.plain(); }
    WQXML_memory& memory() const noexcept { return *memory_; }
    // Replaces the text by room for room characters; finish_text with the
    // number written.
    char16_t* text_room(size_t room) { return text_.fresh(*memory_, room); }
    void finish_text(size_t written) noexcept { text_.finish(*memory_, written); }
    void assign_text(std::u16string_view text) { text_.assign(*memory_, text); }
    WQXML_node* first_child() const noexcept { return first_child_; }
    WQXML_node* next_sibling() const noexcept { return next_; }
    WQXML_node* parent() const noexcept { return parent_; }
    WQXML_attrib* first_attribute() const noexcept { return first_attribute_; }
    // Whether the name is the declaration's, "?xml" in any letter case.
    bool is_declaration() const noexcept
    {
        const char16_t* n = name_chars();
        return name_size_ == 4 && n[0] == u'?' && (n[1] | 0x20) == u'x' && (n[2] | 0x20) == u'm' &&
               (n[3] | 0x20) == u'l';
    }
    // Unlinks a child, as remove_child does; handed_out says whether the
    // element may then go to another thread apart from this tree, rather
    // than being freed at once or staying with the document.
    void take_out(WQXML_node* node, bool handed_out) noexcept;
    // Appends a detached element that cannot be an ancestor (the parser's
    // own, freshly made elements).
    void append_new_child(WQXML_node* node) noexcept;
    // Sets an attribute from a value already decoded.
    void put_attribute(std::u16string_view name, std::u16string_view value);
    // The parser's attribute: the one of that name, or a new last one, with
    // its value replaced by room for room characters; finish_value with the
    // number written.
    char16_t* attribute_room(std::u16string_view name, size_t room, WQXML_attrib*& attribute);
    void finish_value(WQXML_attrib* attribute, size_t written) noexcept { attribute->value_.finish(*memory_, written); }
    WQXML_attrib* find_attribute(std::u16string_view name) const noexcept;

    // Frees a detached element with its subtree, without recursion.
    static void destroy_tree(WQXML_node* node) noexcept;
    // Frees a document's root and its tree: at once with the root's memory
    // when nothing of the memory lives elsewhere and nothing of another
    // memory hangs in the tree, else element by element.
    static void release_root(WQXML_node* root) noexcept;
    // Whether release_root frees root's tree at once with its memory.
    static bool frees_at_once(const WQXML_node* root) noexcept;

 private:
    struct extras;

    explicit WQXML_node(WQXML_memory& memory) noexcept : memory_(&memory) {}
    ~WQXML_node() = default;
    // Frees one element without its children; outside says whether it
    // counted as outside its memory.
    static void free(WQXML_node* node, bool outside) noexcept;
    const char16_t* name_chars() const noexcept { return reinterpret_cast<const char16_t*>(this + 1); }
    void link_child(WQXML_node* node) noexcept;
    void unlink_child(WQXML_node* node, WQXML_node* previous) noexcept;
    void forget_cursor() noexcept;
    WQXML_attrib* new_attribute(std::u16string_view name);
    extras& the_extras();

    WQXML_node* first_child_ = nullptr;
    WQXML_node* next_ = nullptr;
    WQXML_node* parent_ = nullptr;
    // Appending stays constant-time however many children an element has.
    WQXML_node* last_child_ = nullptr;
    WQXML_attrib* first_attribute_ = nullptr;
    WQXML_memory* memory_;
    WQXML_carved_text text_;
    // The name, which never changes, is kept right behind the object.
    uint32_t name_size_ = 0;
    uint32_t attribute_count_ = 0;
    // Made when needed: where the last get_child(index > 0, name) stopped,
    // so that walking the children by index is linear rather than
    // quadratic, and a name index once an element has many attributes.
    extras* extras_ = nullptr;
};

// Deletes a detached element tree (for std::unique_ptr).
struct WQXML_node_deleter {
    void operator()(WQXML_node* node) const noexcept { WQXML_node::destroy_tree(node); }
};
using WQXML_node_ptr = std::unique_ptr<WQXML_node, WQXML_node_deleter>;

class WQXML_doc final : public WQ_xml_doc {
 public:
    WQXML_doc() = default;
    WQXML_doc(const WQXML_doc&) = delete;
    WQXML_doc& operator=(const WQXML_doc&) = delete;

    void free_string(char16_t* text) override { WQXML_free_string(text); }
    void release() override { delete this; }
    void clear() override;
    BOOL create_new() override;
    BOOL load_string(const char16_t* text) override;
    BOOL load_file(const char16_t* path) override;
    BOOL load_handle(wq::platform::file& file) override;
    char16_t* to_string() override;
    BOOL save_file(const char16_t* path) override;
    BOOL save_handle(wq::platform::file& file) override;
    WQ_xml_node* get_root() override { return root_; }
    BOOL copy(WQ_xml_doc* source, WQ_xml_doc* destination) override;
    virtual ~WQXML_doc();

    // The file loader's decoding of the bytes of a whole file, then
    // load_string: UTF-16LE after 0xff 0xfe, else 8-bit text up to the first
    // zero byte in UTF-8 when its declaration says so, else the default
    // code page. False for no bytes or more than the loader reads from a
    // file, which leaves the document as it was.
    BOOL load_bytes(const uint8_t* bytes, size_t size);

 private:
    // Installs root (or null) and then frees the tree it replaces.
    void replace_root(WQXML_node* root) noexcept;

    WQXML_node* root_ = nullptr;
};
