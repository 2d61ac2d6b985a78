// The document model: the wiping text buffer, elements with their children
// and attributes, the queries and copies over them, and the document object.
// Every walk over a subtree goes through the parent links instead of
// recursing, so no tree, however deep, can exhaust the stack.
#include "xml/xml_model.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "foundation/secure_memory.h"
#include "foundation/wq_string.h"
#include "xml/xml_memory.h"
#include "xml/xml_syntax.h"

namespace {

constexpr char16_t fold(char16_t c) noexcept
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

std::u16string_view view_of(const char16_t* text) noexcept
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

// An element with these many attributes gets a name index.
constexpr size_t attribute_index_threshold = 16;

}  // namespace

// ---- WQXML_text and strings for callers -----------------------------------

namespace {

size_t block_bytes(size_t capacity)
{
    return (capacity + 1) * sizeof(char16_t);
}

void wipe_and_release(char16_t* data, size_t size, size_t capacity) noexcept
{
    if (!data) return;
    WQ_secure_wipe(data, size * sizeof(char16_t));
    WQXML_release(data, block_bytes(capacity));
}

}  // namespace

WQXML_text::WQXML_text(WQXML_text&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_)
{
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

WQXML_text& WQXML_text::operator=(WQXML_text&& other) noexcept
{
    if (this == &other) return *this;
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    return *this;
}

void WQXML_text::release() noexcept
{
    wipe_and_release(data_, size_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void WQXML_text::grow(size_t needed)
{
    constexpr size_t most = std::numeric_limits<uint32_t>::max() - 1;
    if (needed > most) throw std::bad_alloc();
    size_t capacity = size_t(capacity_) + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    if (capacity > most) capacity = most;
    auto* block = static_cast<char16_t*>(WQXML_allocate(block_bytes(capacity)));
    if (size_) std::memcpy(block, data_, size_ * sizeof(char16_t));
    block[size_] = 0;
    wipe_and_release(data_, size_, capacity_);
    data_ = block;
    capacity_ = static_cast<uint32_t>(capacity);
}

void WQXML_text::assign(std::u16string_view text)
{
    if (data_ && text.data() >= data_ && text.data() <= data_ + size_) {
        // A part of this very text: it already fits.
        std::memmove(data_, text.data(), text.size() * sizeof(char16_t));
        truncate(text.size());
        return;
    }
    truncate(0);
    append(text);
}

void WQXML_text::append(std::u16string_view text)
{
    if (text.empty()) return;
    const char16_t* source = text.data();
    if (text.size() > size_t(capacity_) - size_) {
        if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
        const bool inside = data_ && source >= data_ && source <= data_ + size_;
        const size_t offset = inside ? static_cast<size_t>(source - data_) : 0;
        grow(size_ + text.size());
        if (inside) source = data_ + offset;
    }
    std::memmove(data_ + size_, source, text.size() * sizeof(char16_t));
    size_ += static_cast<uint32_t>(text.size());
    data_[size_] = 0;
}

void WQXML_text::truncate(size_t count) noexcept
{
    if (count >= size_) return;
    WQ_secure_wipe(data_ + count, (size_ - count) * sizeof(char16_t));
    size_ = static_cast<uint32_t>(count);
    data_[size_] = 0;
}

// A caller's string carries its length in front of it, so that freeing
// wipes exactly what it held.
namespace {
constexpr size_t string_header = sizeof(size_t);
}

char16_t* WQXML_allocate_string(size_t length)
{
    if (length >= (std::numeric_limits<size_t>::max() - string_header) / sizeof(char16_t) - 1)
        throw std::bad_alloc();
    auto* base = static_cast<unsigned char*>(::operator new(string_header + (length + 1) * sizeof(char16_t)));
    std::memcpy(base, &length, sizeof length);
    auto* text = reinterpret_cast<char16_t*>(base + string_header);
    text[length] = 0;
    return text;
}

char16_t* WQXML_new_string(std::u16string_view text)
{
    char16_t* copy = WQXML_allocate_string(text.size());
    if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    return copy;
}

void WQXML_free_string(char16_t* text) noexcept
{
    if (!text) return;
    auto* base = reinterpret_cast<unsigned char*>(text) - string_header;
    size_t length;
    std::memcpy(&length, base, sizeof length);
    WQ_secure_wipe(text, (length + 1) * sizeof(char16_t));
    ::operator delete(base);
}

// ---- WQXML_node ------------------------------------------------------------

namespace {

struct folded_hash {
    size_t operator()(std::u16string_view name) const noexcept
    {
        uint64_t h = 1469598103934665603ull;
        for (char16_t c : name) h = (h ^ fold(c)) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

struct folded_equal {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept
    {
        return WQXML_equal_names(a, b);
    }
};

}  // namespace

struct WQXML_node::extras final : WQXML_memory::extras_link {
    // The child cursor: valid while cursor_child is set.
    WQXML_node* cursor_child = nullptr;
    int cursor_index = 0;
    bool cursor_any_name = false;
    WQXML_text cursor_name;
    // Keys are views of the attributes' own names, which never change.
    std::unordered_map<std::u16string_view, WQXML_attrib*, folded_hash, folded_equal> attributes;
    bool attributes_indexed = false;
};

// ---- WQXML_carved_text -----------------------------------------------------

namespace {

// Carved texts keep their capacity in 31 bits.
constexpr size_t most_characters = (size_t(1) << 31) - 2;

// The block for a text of capacity characters and its terminator.
size_t text_bytes(size_t capacity) noexcept
{
    return (capacity + 1) * sizeof(char16_t);
}

// The capacity a block of text_bytes(characters), rounded up as the memory
// rounds it, really has.
uint32_t capacity_of(size_t characters) noexcept
{
    const size_t bytes = (text_bytes(characters) + 7) & ~size_t(7);
    const size_t capacity = bytes / sizeof(char16_t) - 1;
    return static_cast<uint32_t>(capacity > most_characters ? most_characters : capacity);
}

}  // namespace

void WQXML_carved_text::assign(WQXML_memory& memory, std::u16string_view text)
{
    const size_t n = text.size();
    if (n > most_characters) throw std::bad_alloc();
    if (!data_ && n == 0) return;
    if (data_ && n <= capacity_) {
        // Also a part of this very text: it already fits.
        if (n) std::memmove(data_, text.data(), n * sizeof(char16_t));
        if (n < size_) WQ_secure_wipe(data_ + n, (size_ - n) * sizeof(char16_t));
        data_[n] = 0;
        size_ = static_cast<uint32_t>(n);
        plain_ = !wq::xml::needs_escaping(view());
        return;
    }
    const uint32_t capacity = capacity_of(n);
    auto* block = static_cast<char16_t*>(memory.allocate(text_bytes(capacity)));
    if (n) std::memcpy(block, text.data(), n * sizeof(char16_t));
    block[n] = 0;
    release(memory);
    data_ = block;
    size_ = static_cast<uint32_t>(n);
    capacity_ = capacity;
    plain_ = !wq::xml::needs_escaping(view());
}

char16_t* WQXML_carved_text::fresh(WQXML_memory& memory, size_t room)
{
    if (room > most_characters) throw std::bad_alloc();
    const uint32_t capacity = capacity_of(room);
    auto* block = static_cast<char16_t*>(memory.allocate(text_bytes(capacity)));
    block[0] = 0;
    release(memory);
    data_ = block;
    capacity_ = capacity;
    return block;
}

void WQXML_carved_text::finish(WQXML_memory& memory, size_t written) noexcept
{
    data_[written] = 0;
    size_ = static_cast<uint32_t>(written);
    if (written == 0) {
        release(memory);
        return;
    }
    plain_ = !wq::xml::needs_escaping(view());
    // The parser asks for room for the text it reads and writes less when
    // references or line breaks are left out: the rest goes back.
    const uint32_t capacity = capacity_of(written);
    if (capacity < capacity_ && memory.shrink_last(data_, text_bytes(capacity_), text_bytes(capacity)))
        capacity_ = capacity;
}

void WQXML_carved_text::release(WQXML_memory& memory) noexcept
{
    if (!data_) return;
    memory.release(data_, text_bytes(capacity_));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    plain_ = 1;
}

// ---- WQXML_attrib and WQXML_node -------------------------------------------

WQXML_attrib* WQXML_attrib::create(WQXML_memory& memory, std::u16string_view name)
{
    if (name.size() > most_characters) throw std::bad_alloc();
    const size_t bytes = sizeof(WQXML_attrib) + (name.size() + 1) * sizeof(char16_t);
    void* block = memory.allocate(bytes);
    auto* a = new (block) WQXML_attrib();
    auto* chars = reinterpret_cast<char16_t*>(a + 1);
    if (!name.empty()) std::memcpy(chars, name.data(), name.size() * sizeof(char16_t));
    chars[name.size()] = 0;
    a->name_size_ = static_cast<uint32_t>(name.size());
    return a;
}

void WQXML_attrib::free(WQXML_memory& memory, WQXML_attrib* attribute) noexcept
{
    const size_t bytes = sizeof(WQXML_attrib) + (attribute->name_size_ + 1) * sizeof(char16_t);
    attribute->value_.release(memory);
    attribute->~WQXML_attrib();
    memory.release(attribute, bytes);
}

WQXML_node* WQXML_node::create(WQXML_memory& memory, std::u16string_view name)
{
    if (name.size() > most_characters) throw std::bad_alloc();
    const size_t bytes = sizeof(WQXML_node) + (name.size() + 1) * sizeof(char16_t);
    void* block = memory.allocate(bytes);
    auto* n = new (block) WQXML_node(memory);
    auto* chars = reinterpret_cast<char16_t*>(n + 1);
    if (!name.empty()) std::memcpy(chars, name.data(), name.size() * sizeof(char16_t));
    chars[name.size()] = 0;
    n->name_size_ = static_cast<uint32_t>(name.size());
    WQXML_memory::guard g(memory);
    ++memory.live;
    ++memory.outside;
    return n;
}

void WQXML_node::free(WQXML_node* node, bool outside) noexcept
{
    WQXML_memory& memory = *node->memory_;
    WQXML_attrib* a = node->first_attribute_;
    while (a) {
        WQXML_attrib* next = a->next_;
        WQXML_attrib::free(memory, a);
        a = next;
    }
    node->text_.release(memory);
    if (node->extras_) {
        memory.forget(node->extras_);
        delete node->extras_;
    }
    const size_t bytes = sizeof(WQXML_node) + (node->name_size_ + 1) * sizeof(char16_t);
    node->~WQXML_node();
    memory.release(node, bytes);
    // The memory goes with its last element, wherever that one hung. An
    // element outside stops counting as such only now, with its blocks
    // given back: until then the document of the memory, released on
    // another thread, must not free the pages at once.
    bool last = false;
    {
        WQXML_memory::guard g(memory);
        if (outside) --memory.outside;
        last = --memory.live == 0;
    }
    if (last) WQXML_memory::destroy(&memory);
}

WQXML_node* WQXML_node::create_alone(std::u16string_view name)
{
    WQXML_memory* memory = WQXML_memory::create();
    try {
        return create(*memory, name);
    } catch (...) {
        WQXML_memory::destroy(memory);
        throw;
    }
}

WQXML_node::extras& WQXML_node::the_extras()
{
    if (!extras_) {
        extras_ = new extras();
        memory_->keep(extras_);
    }
    return *extras_;
}

void WQXML_node::forget_cursor() noexcept
{
    if (extras_) extras_->cursor_child = nullptr;
}

void WQXML_node::destroy_tree(WQXML_node* node) noexcept
{
    if (!node) return;
    // A detached element counts as outside its memory, and so does every
    // element below whose parent belongs to another memory.
    WQXML_node* n = node;
    for (;;) {
        while (n->first_child_) n = n->first_child_;
        if (n == node) break;
        // n is a leaf and the first child of its parent.
        WQXML_node* parent = n->parent_;
        WQXML_node* next = n->next_;
        parent->first_child_ = next;
        if (!next) parent->last_child_ = nullptr;
        const bool crossing = n->memory_ != parent->memory_;
        if (crossing) {
            WQXML_memory::guard g(*parent->memory_);
            --parent->memory_->foreign;
        }
        free(n, crossing);
        n = next ? next : parent;
    }
    free(node, true);
}

bool WQXML_node::frees_at_once(const WQXML_node* root) noexcept
{
    const WQXML_memory& memory = *root->memory_;
    WQXML_memory::guard g(memory);
    return memory.outside == 1 && memory.foreign == 0;
}

void WQXML_node::release_root(WQXML_node* root) noexcept
{
    if (!root) return;
    WQXML_memory& memory = *root->memory_;
    if (frees_at_once(root)) {
        // Every element of the memory hangs in this tree and nothing else
        // does: the pages go at once.
        WQXML_memory::destroy(&memory);
        return;
    }
    destroy_tree(root);
}

void WQXML_node::destroy()
{
    // Unlinking first keeps a parent from pointing at freed memory when a
    // caller destroys a child that is still in place.
    if (parent_) parent_->take_out(this, false);
    destroy_tree(this);
}

WQXML_attrib* WQXML_node::find_attribute(std::u16string_view name) const noexcept
{
    if (extras_ && extras_->attributes_indexed) {
        auto found = extras_->attributes.find(name);
        return found == extras_->attributes.end() ? nullptr : found->second;
    }
    for (WQXML_attrib* a = first_attribute_; a; a = a->next_)
        if (WQXML_equal_names(a->name(), name)) return a;
    return nullptr;
}

WQXML_attrib* WQXML_node::new_attribute(std::u16string_view name)
{
    WQXML_attrib* a = WQXML_attrib::create(*memory_, name);
    try {
        if (extras_ && extras_->attributes_indexed) {
            extras_->attributes.emplace(a->name(), a);
        } else if (attribute_count_ + 1 >= attribute_index_threshold) {
            extras& e = the_extras();
            for (WQXML_attrib* b = first_attribute_; b; b = b->next_) e.attributes.emplace(b->name(), b);
            e.attributes.emplace(a->name(), a);
            e.attributes_indexed = true;
        }
    } catch (...) {
        if (extras_ && !extras_->attributes_indexed) extras_->attributes.clear();
        WQXML_attrib::free(*memory_, a);
        throw;
    }
    // The first attribute's previous link points at the last one.
    if (first_attribute_) {
        WQXML_attrib* last = first_attribute_->previous_;
        last->next_ = a;
        a->previous_ = last;
        first_attribute_->previous_ = a;
    } else {
        first_attribute_ = a;
        a->previous_ = a;
    }
    ++attribute_count_;
    return a;
}

void WQXML_node::put_attribute(std::u16string_view name, std::u16string_view value)
{
    if (WQXML_attrib* existing = find_attribute(name)) {
        existing->value_.assign(*memory_, value);
        return;
    }
    // The value may lie in this element (another attribute's value), whose
    // blocks stay where they are while the new one is made.
    WQXML_attrib* a = new_attribute(name);
    try {
        a->value_.assign(*memory_, value);
    } catch (...) {
        remove_attribute(a->get_name());
        throw;
    }
}

char16_t* WQXML_node::attribute_room(std::u16string_view name, size_t room, WQXML_attrib*& attribute)
{
    attribute = find_attribute(name);
    if (!attribute) attribute = new_attribute(name);
    return attribute->value_.fresh(*memory_, room);
}

WQ_xml_attrib* WQXML_node::get_attribute(int index, const char16_t* name)
{
    if (index < 0) return nullptr;
    if (name) {
        // Names are unique per element, so only the first can exist.
        return index == 0 ? find_attribute(name) : nullptr;
    }
    WQXML_attrib* a = first_attribute_;
    for (int i = 0; a && i < index; ++i) a = a->next_;
    return a;
}

BOOL WQXML_node::set_attribute(const char16_t* name, const char16_t* value)
{
    if (!name) return 0;
    put_attribute(name, view_of(value));
    return 1;
}

BOOL WQXML_node::set_attribute_xml(const char16_t* name, const char16_t* escaped_value)
{
    if (!name) return 0;
    WQXML_text decoded;
    wq::xml::decode_entities(view_of(escaped_value), decoded);
    put_attribute(name, decoded.view());
    return 1;
}

void WQXML_node::remove_attribute(const char16_t* name)
{
    if (!name) return;
    WQXML_attrib* a = find_attribute(name);
    if (!a) return;
    WQXML_attrib* last = first_attribute_->previous_;
    if (a == first_attribute_) {
        first_attribute_ = a->next_;
        if (first_attribute_) first_attribute_->previous_ = last;
    } else {
        a->previous_->next_ = a->next_;
        if (a->next_)
            a->next_->previous_ = a->previous_;
        else
            first_attribute_->previous_ = a->previous_;
    }
    if (extras_ && extras_->attributes_indexed) extras_->attributes.erase(a->name());
    --attribute_count_;
    WQXML_attrib::free(*memory_, a);
}

const char16_t* WQXML_node::get_attribute_value(const char16_t* name) const
{
    if (!name) return u"";
    const WQXML_attrib* a = find_attribute(name);
    return a ? a->get_value() : u"";
}

void WQXML_node::set_text(const char16_t* text)
{
    text_.assign(*memory_, view_of(text));
}

void WQXML_node::set_text_xml(const char16_t* escaped_text)
{
    // Decoded aside: the argument may be this element's own text.
    WQXML_text decoded;
    wq::xml::decode_entities(view_of(escaped_text), decoded);
    text_.assign(*memory_, decoded.view());
}

char16_t* WQXML_node::get_all_text() const
{
    if (!text_.empty()) return WQXML_new_string(text_.view());
    WQXML_text all;
    const WQXML_node* n = first_child_;
    while (n) {
        if (!n->text_.empty()) {
            all.append(n->text_.view());
        } else if (n->first_child_) {
            n = n->first_child_;
            continue;
        }
        while (!n->next_) {
            n = n->parent_;
            if (n == this) break;
        }
        n = n == this ? nullptr : n->next_;
    }
    return WQXML_new_string(all.view());
}

WQ_xml_node* WQXML_node::get_child(int index, const char16_t* name)
{
    if (index < 0) return nullptr;
    const std::u16string_view wanted = view_of(name);
    auto matches = [&](const WQXML_node* c) { return !name || WQXML_equal_names(c->name(), wanted); };

    WQXML_node* c = nullptr;
    int seen = 0;
    const bool from_cursor = index > 0 && extras_ && extras_->cursor_child && extras_->cursor_index <= index &&
                             extras_->cursor_any_name == !name &&
                             (!name || WQXML_equal_names(extras_->cursor_name.view(), wanted));
    if (from_cursor) {
        c = extras_->cursor_child;
        seen = extras_->cursor_index;
    } else {
        c = first_child_;
        while (c && !matches(c)) c = c->next_;
        if (!c) return nullptr;
    }
    while (seen < index) {
        c = c->next_;
        while (c && !matches(c)) c = c->next_;
        if (!c) return nullptr;
        ++seen;
    }
    if (from_cursor) {
        // The same name (as names compare) walked on: only the place moves.
        extras_->cursor_index = index;
        extras_->cursor_child = c;
    } else if (index > 0) {
        extras& e = the_extras();
        e.cursor_child = nullptr;
        e.cursor_name.assign(wanted);
        e.cursor_any_name = !name;
        e.cursor_index = index;
        e.cursor_child = c;
    }
    return c;
}

WQ_xml_node* WQXML_node::find_descendant(const char16_t* name)
{
    if (!name || !*name) return nullptr;
    const std::u16string_view wanted(name);
    WQXML_node* n = first_child_;
    while (n) {
        if (WQXML_equal_names(n->name(), wanted)) return n;
        if (n->first_child_) {
            n = n->first_child_;
            continue;
        }
        while (!n->next_) {
            n = n->parent_;
            if (n == this) return nullptr;
        }
        n = n->next_;
    }
    return nullptr;
}

void WQXML_node::link_child(WQXML_node* node) noexcept
{
    if (node->memory_ != memory_) WQXML_memory::share(*memory_, *node->memory_);
    {
        WQXML_memory::guard g(*memory_);
        if (node->memory_ == memory_)
            --memory_->outside;
        else
            ++memory_->foreign;
    }
    node->parent_ = this;
    node->next_ = nullptr;
    if (last_child_)
        last_child_->next_ = node;
    else
        first_child_ = node;
    last_child_ = node;
    forget_cursor();
}

void WQXML_node::unlink_child(WQXML_node* node, WQXML_node* previous) noexcept
{
    if (previous)
        previous->next_ = node->next_;
    else
        first_child_ = node->next_;
    if (last_child_ == node) last_child_ = previous;
    {
        WQXML_memory::guard g(*memory_);
        if (node->memory_ == memory_)
            ++memory_->outside;
        else
            --memory_->foreign;
    }
    node->parent_ = nullptr;
    node->next_ = nullptr;
    forget_cursor();
}

void WQXML_node::append_new_child(WQXML_node* node) noexcept
{
    link_child(node);
}

WQ_xml_node* WQXML_node::add_child(const char16_t* name)
{
    if (!name) return nullptr;
    WQXML_node* child = create(*memory_, name);
    link_child(child);
    return child;
}

void WQXML_node::append_child(WQ_xml_node* node)
{
    if (!node) return;
    auto* n = static_cast<WQXML_node*>(node);
    for (const WQXML_node* up = this; up; up = up->parent_)
        if (up == n) return;
    // A move within one memory hands nothing out; one into another memory
    // shares both when it links.
    if (n->parent_) n->parent_->take_out(n, false);
    link_child(n);
}

void WQXML_node::remove_child(WQ_xml_node* node)
{
    if (!node) return;
    take_out(static_cast<WQXML_node*>(node), true);
}

void WQXML_node::take_out(WQXML_node* node, bool handed_out) noexcept
{
    if (node->parent_ != this) return;
    WQXML_node* previous = nullptr;
    for (WQXML_node* c = first_child_; c; previous = c, c = c->next_) {
        if (c == node) {
            // The caller may hand the element to another thread while this
            // tree is used on its own, and both then use the one memory.
            if (handed_out) node->memory_->share();
            unlink_child(node, previous);
            return;
        }
    }
}

WQ_xml_node* WQXML_node::find_child_by_attribute(const char16_t* attribute_name, const char16_t* value)
{
    if (!attribute_name) return nullptr;
    const std::u16string_view wanted = view_of(value);
    for (WQXML_node* c = first_child_; c; c = c->next_)
        if (WQXML_equal_names(view_of(c->get_attribute_value(attribute_name)), wanted)) return c;
    return nullptr;
}

namespace {

// The first name of a path and what follows it: leading separators are
// passed over, and so is the one separator after the name.
bool next_path_name(std::u16string_view& path, std::u16string_view& name)
{
    size_t start = path.find_first_not_of(u'/');
    if (start == std::u16string_view::npos) return false;
    size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    name = path.substr(start, end - start);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    return true;
}

}  // namespace

WQ_xml_node* WQXML_node::find_first_path(const char16_t* path)
{
    std::u16string_view rest = view_of(path);
    std::u16string_view name;
    WQXML_node* n = this;
    while (next_path_name(rest, name)) {
        WQXML_node* c = n->first_child_;
        while (c && !WQXML_equal_names(c->name(), name)) c = c->next_;
        if (!c) return nullptr;
        n = c;
    }
    return n;
}

namespace {

// Recursion goes one level down the tree per path name, so it is bounded by
// the depth of the tree.
WQXML_node* find_path_from(WQXML_node* node, std::u16string_view path)
{
    std::u16string_view name;
    if (!next_path_name(path, name)) return node;
    for (WQXML_node* c = node->first_child(); c; c = c->next_sibling()) {
        if (!WQXML_equal_names(c->name(), name)) continue;
        if (WQXML_node* found = find_path_from(c, path)) return found;
    }
    return nullptr;
}

// A detached element of memory with source's name, text and attributes in
// order.
WQXML_node_ptr clone_element(WQXML_memory& memory, const WQXML_node* source)
{
    WQXML_node_ptr copy(WQXML_node::create(memory, source->name()));
    copy->assign_text(source->text());
    for (const WQXML_attrib* a = source->first_attribute(); a; a = a->next())
        copy->put_attribute(a->name(), a->value());
    return copy;
}

// A detached deep copy of source in memory, built without recursion.
WQXML_node_ptr clone_tree(WQXML_memory& memory, const WQXML_node* source)
{
    WQXML_node_ptr top = clone_element(memory, source);
    const WQXML_node* s = source->first_child();
    WQXML_node* d = top.get();  // the copy of s's parent
    while (s) {
        WQXML_node_ptr c = clone_element(memory, s);
        WQXML_node* copy = c.release();
        d->append_new_child(copy);
        if (s->first_child()) {
            s = s->first_child();
            d = copy;
            continue;
        }
        for (;;) {
            if (s->next_sibling()) {
                s = s->next_sibling();
                break;
            }
            s = s->parent();
            d = d->parent();
            if (s == source) {
                s = nullptr;
                break;
            }
        }
    }
    return top;
}

}  // namespace

WQ_xml_node* WQXML_node::find_path(const char16_t* path)
{
    return find_path_from(this, view_of(path));
}

WQ_xml_node* WQXML_node::copy_node(WQ_xml_node* source, WQ_xml_node* parent)
{
    if (!source || !parent) return nullptr;
    auto* to = static_cast<WQXML_node*>(parent);
    WQXML_node_ptr copy = clone_element(to->memory(), static_cast<WQXML_node*>(source));
    WQXML_node* child = copy.release();
    to->link_child(child);
    return child;
}

BOOL WQXML_node::copy_children(WQ_xml_node* source, WQ_xml_node* destination, const char16_t* name)
{
    if (!source || !destination) return 0;
    auto* from = static_cast<WQXML_node*>(source);
    auto* to = static_cast<WQXML_node*>(destination);
    // The copies are made aside and appended at the end, so that copying
    // into the source itself or into one of its descendants terminates.
    WQXML_node_ptr holder(create(*to->memory_, u""));
    for (const WQXML_node* c = from->first_child_; c; c = c->next_) {
        if (name && !WQXML_equal_names(c->name(), view_of(name))) continue;
        holder->link_child(clone_tree(*to->memory_, c).release());
    }
    while (WQXML_node* c = holder->first_child_) {
        holder->unlink_child(c, nullptr);
        to->link_child(c);
    }
    return 1;
}

bool WQXML_node::equals(const WQ_xml_node* other) const
{
    if (!other) return false;
    auto* o = static_cast<const WQXML_node*>(other);
    if (!WQXML_equal_names(name(), o->name())) return false;
    const WQXML_attrib* a = first_attribute_;
    const WQXML_attrib* b = o->first_attribute_;
    for (; a && b; a = a->next_, b = b->next_) {
        if (!WQXML_equal_names(a->name(), b->name()) || !WQXML_equal_names(a->value(), b->value())) return false;
    }
    return !a && !b;
}

bool WQXML_node::equals_deep(const WQ_xml_node* other) const
{
    if (!other) return false;
    auto count = [](const WQXML_node* n) {
        size_t k = 0;
        for (const WQXML_node* c = n->first_child_; c; c = c->next_) ++k;
        return k;
    };
    // Both trees are walked in step; equal child counts at every element
    // keep the two walks aligned.
    const WQXML_node* a = this;
    const WQXML_node* b = static_cast<const WQXML_node*>(other);
    for (;;) {
        if (!a->equals(b) || count(a) != count(b)) return false;
        if (a->first_child_) {
            a = a->first_child_;
            b = b->first_child_;
            continue;
        }
        for (;;) {
            if (a == this) return true;
            if (a->next_) {
                a = a->next_;
                b = b->next_;
                break;
            }
            a = a->parent_;
            b = b->parent_;
        }
    }
}

void WQXML_node::get_text_xml(WQ_string& out) const
{
    WQXML_text encoded;
    wq::xml::encode_entities(text_.view(), encoded);
    out.assign(encoded.c_str());
}

// ---- WQXML_doc -------------------------------------------------------------

WQXML_doc::~WQXML_doc()
{
    WQXML_node::release_root(root_);
}

void WQXML_doc::clear()
{
    WQXML_node::release_root(root_);
    root_ = nullptr;
}

namespace {

// A declaration root "?xml" with version="1.0", in memory of its own.
WQXML_node_ptr new_declaration()
{
    WQXML_node_ptr root(WQXML_node::create_alone(u"?xml"));
    root->put_attribute(u"version", u"1.0");
    return root;
}

}  // namespace

BOOL WQXML_doc::create_new()
{
    WQXML_node_ptr root = new_declaration();
    clear();
    root_ = root.release();
    return 1;
}

void WQXML_doc::replace_root(WQXML_node* root) noexcept
{
    WQXML_node* old = root_;
    root_ = root;
    WQXML_node::release_root(old);
}

BOOL WQXML_doc::load_string(const char16_t* text)
{
    WQXML_node_ptr fresh = new_declaration();
    // The text may lie in this document's own tree (a document carried as
    // escaped text in another): the old tree then goes only after the
    // parse. Otherwise it goes first, so that the heap hands its pages to
    // the new tree and the two are never held together.
    if (text && root_ && WQXML_node::frees_at_once(root_) && !root_->memory().holds(text)) clear();
    if (!text) {
        replace_root(fresh.release());
        return 1;
    }
    if (*text == 0xFEFF) ++text;
    bool parsed_whole = false;
    try {
        parsed_whole = wq::xml::parse_content(fresh.get(), text);
    } catch (...) {
        replace_root(fresh.release());
        throw;
    }
    replace_root(fresh.release());
    if (!parsed_whole) return 0;
    WQXML_node* first = root_->first_child();
    if (first && first->is_declaration()) {
        root_->take_out(first, false);
        WQXML_node::destroy_tree(root_);
        root_ = first;
    }
    return 1;
}

char16_t* WQXML_doc::to_string()
{
    return wq::xml::write_document(root_);
}

BOOL WQXML_doc::copy(WQ_xml_doc* source, WQ_xml_doc* destination)
{
    if (!source || !destination) return 0;
    // Built aside first, so that a document copied onto itself keeps its tree.
    WQXML_node_ptr root = new_declaration();
    if (WQ_xml_node* from = source->get_root()) root->copy_children(from, root.get(), nullptr);
    auto* to = static_cast<WQXML_doc*>(destination);
    to->clear();
    to->root_ = root.release();
    return 1;
}

WQ_xml_doc* create_xml_doc()
{
    return new WQXML_doc();
}

// Every node and attribute of the model is one of these.
WQ_xml_node* WQ_xml_first_child(WQ_xml_node* node)
{
    return node ? static_cast<WQXML_node*>(node)->first_child() : nullptr;
}

WQ_xml_node* WQ_xml_next_sibling(WQ_xml_node* node)
{
    return node ? static_cast<WQXML_node*>(node)->next_sibling() : nullptr;
}

WQ_xml_attrib* WQ_xml_first_attribute(WQ_xml_node* node)
{
    return node ? static_cast<WQXML_node*>(node)->first_attribute() : nullptr;
}

WQ_xml_attrib* WQ_xml_next_attribute(WQ_xml_attrib* attribute)
{
    return attribute ? static_cast<WQXML_attrib*>(attribute)->next() : nullptr;
}

bool WQ_xml_name_is(const WQ_xml_node* node, const char16_t* name, size_t length)
{
    return node && WQXML_equal_names(static_cast<const WQXML_node*>(node)->name(), {name, length});
}

bool WQ_xml_name_is(const WQ_xml_attrib* attribute, const char16_t* name, size_t length)
{
    return attribute && WQXML_equal_names(static_cast<const WQXML_attrib*>(attribute)->name(), {name, length});
}

std::u16string_view WQ_xml_text(const WQ_xml_node* node)
{
    return node ? static_cast<const WQXML_node*>(node)->text() : std::u16string_view();
}

std::u16string_view WQ_xml_value(const WQ_xml_attrib* attribute)
{
    return attribute ? static_cast<const WQXML_attrib*>(attribute)->value() : std::u16string_view();
}
