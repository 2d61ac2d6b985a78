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

char16_t* allocate_characters(size_t count)
{
    if (count >= std::numeric_limits<size_t>::max() / sizeof(char16_t) - 1) throw std::bad_alloc();
    return new char16_t[count + 1];
}

// An element with these many attributes gets a name index.
constexpr size_t attribute_index_threshold = 16;

}  // namespace

// ---- WQXML_text ------------------------------------------------------------

WQXML_text::WQXML_text(WQXML_text&& other) noexcept : WQXML_text()
{
    *this = std::move(other);
}

WQXML_text& WQXML_text::operator=(WQXML_text&& other) noexcept
{
    if (this == &other) return *this;
    release();
    if (other.data_ == other.inner_) {
        std::memcpy(inner_, other.inner_, (other.size_ + 1) * sizeof(char16_t));
        data_ = inner_;
        capacity_ = inner_capacity;
        WQ_secure_wipe(other.inner_, other.size_ * sizeof(char16_t));
    } else {
        data_ = other.data_;
        capacity_ = other.capacity_;
    }
    size_ = other.size_;
    other.data_ = other.inner_;
    other.size_ = 0;
    other.capacity_ = inner_capacity;
    other.inner_[0] = 0;
    return *this;
}

void WQXML_text::release() noexcept
{
    if (data_ != inner_) {
        WQ_secure_wipe(data_, (size_ + 1) * sizeof(char16_t));
        delete[] data_;
    } else {
        WQ_secure_wipe(inner_, size_ * sizeof(char16_t));
    }
    data_ = inner_;
    size_ = 0;
    capacity_ = inner_capacity;
    inner_[0] = 0;
}

void WQXML_text::grow(size_t needed)
{
    size_t capacity = capacity_ * 2;
    if (capacity < needed) capacity = needed;
    char16_t* block = allocate_characters(capacity);
    std::memcpy(block, data_, (size_ + 1) * sizeof(char16_t));
    if (data_ != inner_) {
        WQ_secure_wipe(data_, (size_ + 1) * sizeof(char16_t));
        delete[] data_;
    } else {
        WQ_secure_wipe(inner_, size_ * sizeof(char16_t));
    }
    data_ = block;
    capacity_ = capacity;
}

void WQXML_text::assign(std::u16string_view text)
{
    if (text.data() >= data_ && text.data() <= data_ + size_) {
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
    if (size_ + text.size() > capacity_) {
        if (text.size() > std::numeric_limits<size_t>::max() / 4 - size_) throw std::bad_alloc();
        const bool inside = source >= data_ && source <= data_ + size_;
        const size_t offset = static_cast<size_t>(source - data_);
        grow(size_ + text.size());
        if (inside) source = data_ + offset;
    }
    std::memmove(data_ + size_, source, text.size() * sizeof(char16_t));
    size_ += text.size();
    data_[size_] = 0;
}

void WQXML_text::append_repeated(char16_t c, size_t count)
{
    if (count == 0) return;
    if (count > std::numeric_limits<size_t>::max() / 4 - size_) throw std::bad_alloc();
    if (size_ + count > capacity_) grow(size_ + count);
    for (size_t i = 0; i < count; ++i) data_[size_ + i] = c;
    size_ += count;
    data_[size_] = 0;
}

void WQXML_text::truncate(size_t count) noexcept
{
    if (count >= size_) return;
    WQ_secure_wipe(data_ + count, (size_ - count) * sizeof(char16_t));
    size_ = count;
    data_[size_] = 0;
}

char16_t* WQXML_text::detach_string()
{
    if (data_ == inner_) {
        char16_t* copy = WQXML_new_string(view());
        clear();
        return copy;
    }
    char16_t* block = data_;
    data_ = inner_;
    size_ = 0;
    capacity_ = inner_capacity;
    inner_[0] = 0;
    return block;
}

// Strings for callers never hold a zero code unit before their end (no
// setter can store one), so the terminator gives their length back.
char16_t* WQXML_new_string(std::u16string_view text)
{
    char16_t* block = allocate_characters(text.size());
    if (!text.empty()) std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
    block[text.size()] = 0;
    return block;
}

void WQXML_free_string(char16_t* text) noexcept
{
    if (!text) return;
    WQ_secure_wipe(text, (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
    delete[] text;
}

bool WQXML_equal_names(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
    return true;
}

// ---- WQXML_node ------------------------------------------------------------

struct WQXML_node::child_cursor {
    bool any_name = false;
    WQXML_text name;
    int index = 0;
    WQXML_node* child = nullptr;
};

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

// Keys are views of the attributes' own names, which never change.
struct WQXML_node::attribute_index {
    std::unordered_map<std::u16string_view, WQXML_attrib*, folded_hash, folded_equal> by_name;
};

WQXML_node::WQXML_node(std::u16string_view name) : name_(name) {}

void WQXML_node::forget_cursor() noexcept
{
    cursor_.reset();
}

WQXML_node::~WQXML_node()
{
    WQXML_attrib* a = first_attribute_;
    while (a) {
        WQXML_attrib* next = a->next_;
        delete a;
        a = next;
    }
}

bool WQXML_node::is_declaration() const noexcept
{
    return WQXML_equal_names(name_.view(), u"?xml");
}

void WQXML_node::destroy_tree(WQXML_node* node) noexcept
{
    if (!node) return;
    WQXML_node* n = node;
    for (;;) {
        while (n->first_child_) n = n->first_child_;
        if (n == node) break;
        // n is a leaf and the first child of its parent.
        WQXML_node* parent = n->parent_;
        WQXML_node* next = n->next_;
        parent->first_child_ = next;
        if (!next) parent->last_child_ = nullptr;
        delete n;
        n = next ? next : parent;
    }
    delete node;
}

void WQXML_node::destroy()
{
    // Unlinking first keeps a parent from pointing at freed memory when a
    // caller destroys a child that is still in place.
    if (parent_) parent_->remove_child(this);
    destroy_tree(this);
}

WQXML_attrib* WQXML_node::find_attribute(std::u16string_view name) const noexcept
{
    if (attribute_index_) {
        auto found = attribute_index_->by_name.find(name);
        return found == attribute_index_->by_name.end() ? nullptr : found->second;
    }
    for (WQXML_attrib* a = first_attribute_; a; a = a->next_)
        if (WQXML_equal_names(a->name(), name)) return a;
    return nullptr;
}

void WQXML_node::put_attribute(std::u16string_view name, std::u16string_view value)
{
    if (WQXML_attrib* existing = find_attribute(name)) {
        existing->value_.assign(value);
        return;
    }
    std::unique_ptr<WQXML_attrib> added(new WQXML_attrib(name, value));
    if (attribute_index_) {
        attribute_index_->by_name.emplace(added->name(), added.get());
    } else if (attribute_count_ + 1 >= attribute_index_threshold) {
        auto index = std::make_unique<attribute_index>();
        for (WQXML_attrib* a = first_attribute_; a; a = a->next_) index->by_name.emplace(a->name(), a);
        index->by_name.emplace(added->name(), added.get());
        attribute_index_ = std::move(index);
    }
    WQXML_attrib* a = added.release();
    a->previous_ = last_attribute_;
    if (last_attribute_)
        last_attribute_->next_ = a;
    else
        first_attribute_ = a;
    last_attribute_ = a;
    ++attribute_count_;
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
    if (a->previous_)
        a->previous_->next_ = a->next_;
    else
        first_attribute_ = a->next_;
    if (a->next_)
        a->next_->previous_ = a->previous_;
    else
        last_attribute_ = a->previous_;
    if (attribute_index_) attribute_index_->by_name.erase(a->name());
    --attribute_count_;
    delete a;
}

const char16_t* WQXML_node::get_attribute_value(const char16_t* name) const
{
    if (!name) return u"";
    const WQXML_attrib* a = find_attribute(name);
    return a ? a->get_value() : u"";
}

void WQXML_node::set_text(const char16_t* text)
{
    text_.assign(view_of(text));
}

void WQXML_node::set_text_xml(const char16_t* escaped_text)
{
    // Decoded aside: the argument may be this element's own text.
    WQXML_text decoded;
    wq::xml::decode_entities(view_of(escaped_text), decoded);
    text_ = std::move(decoded);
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
    return all.detach_string();
}

WQ_xml_node* WQXML_node::get_child(int index, const char16_t* name)
{
    if (index < 0) return nullptr;
    const std::u16string_view wanted = view_of(name);
    auto matches = [&](const WQXML_node* c) { return !name || WQXML_equal_names(c->name_.view(), wanted); };

    WQXML_node* c = nullptr;
    int seen = 0;
    if (index > 0 && cursor_ && cursor_->index <= index && cursor_->any_name == !name &&
        (!name || WQXML_equal_names(cursor_->name.view(), wanted))) {
        c = cursor_->child;
        seen = cursor_->index;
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
    if (index > 0) {
        if (!cursor_) cursor_ = std::make_unique<child_cursor>();
        cursor_->any_name = !name;
        cursor_->name.assign(wanted);
        cursor_->index = index;
        cursor_->child = c;
    }
    return c;
}

WQ_xml_node* WQXML_node::find_descendant(const char16_t* name)
{
    if (!name || !*name) return nullptr;
    const std::u16string_view wanted(name);
    WQXML_node* n = first_child_;
    while (n) {
        if (WQXML_equal_names(n->name_.view(), wanted)) return n;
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
    auto* child = new WQXML_node(name);
    link_child(child);
    return child;
}

void WQXML_node::append_child(WQ_xml_node* node)
{
    if (!node) return;
    auto* n = static_cast<WQXML_node*>(node);
    for (const WQXML_node* up = this; up; up = up->parent_)
        if (up == n) return;
    if (n->parent_) n->parent_->remove_child(n);
    link_child(n);
}

void WQXML_node::remove_child(WQ_xml_node* node)
{
    if (!node) return;
    auto* n = static_cast<WQXML_node*>(node);
    if (n->parent_ != this) return;
    WQXML_node* previous = nullptr;
    for (WQXML_node* c = first_child_; c; previous = c, c = c->next_) {
        if (c == n) {
            unlink_child(n, previous);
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
        while (c && !WQXML_equal_names(c->name_.view(), name)) c = c->next_;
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

// A detached element with source's name, text and attributes in order.
WQXML_node_ptr clone_element(const WQXML_node* source)
{
    WQXML_node_ptr copy(new WQXML_node(source->name()));
    copy->text_buffer().assign(source->text());
    for (const WQXML_attrib* a = source->first_attribute(); a; a = a->next())
        copy->put_attribute(a->name(), a->value());
    return copy;
}

// A detached deep copy of source, built without recursion.
WQXML_node_ptr clone_tree(const WQXML_node* source)
{
    WQXML_node_ptr top = clone_element(source);
    const WQXML_node* s = source->first_child();
    WQXML_node* d = top.get();  // the copy of s's parent
    while (s) {
        WQXML_node_ptr c = clone_element(s);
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
    WQXML_node_ptr copy = clone_element(static_cast<WQXML_node*>(source));
    WQXML_node* child = copy.release();
    static_cast<WQXML_node*>(parent)->link_child(child);
    return child;
}

BOOL WQXML_node::copy_children(WQ_xml_node* source, WQ_xml_node* destination, const char16_t* name)
{
    if (!source || !destination) return 0;
    auto* from = static_cast<WQXML_node*>(source);
    auto* to = static_cast<WQXML_node*>(destination);
    // The copies are made aside and appended at the end, so that copying
    // into the source itself or into one of its descendants terminates.
    WQXML_node_ptr holder(new WQXML_node(u""));
    for (const WQXML_node* c = from->first_child_; c; c = c->next_) {
        if (name && !WQXML_equal_names(c->name_.view(), view_of(name))) continue;
        holder->link_child(clone_tree(c).release());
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
    if (!WQXML_equal_names(name_.view(), o->name_.view())) return false;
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
    WQXML_node::destroy_tree(root_);
}

void WQXML_doc::clear()
{
    WQXML_node::destroy_tree(root_);
    root_ = nullptr;
}

namespace {

WQXML_node_ptr new_declaration()
{
    WQXML_node_ptr root(new WQXML_node(u"?xml"));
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

BOOL WQXML_doc::load_string(const char16_t* text)
{
    if (!text) {
        create_new();
        return 1;
    }
    return load_text(text);
}

BOOL WQXML_doc::load_text(std::u16string_view text)
{
    create_new();
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string_view::npos) text = text.substr(0, zero);
    if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
    if (!wq::xml::parse_content(root_, text)) return 0;
    WQXML_node* first = root_->first_child();
    if (first && first->is_declaration()) {
        root_->remove_child(first);
        WQXML_node::destroy_tree(root_);
        root_ = first;
    }
    return 1;
}

char16_t* WQXML_doc::to_string()
{
    WQXML_text out;
    write_to(out);
    return out.detach_string();
}

void WQXML_doc::write_to(WQXML_text& out) const
{
    out.push_back(0xFEFF);
    if (root_) wq::xml::write_tree(root_, out);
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
