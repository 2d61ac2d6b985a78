// The XML document model every document of the system lives in: a tree of
// elements with attributes and leaf text, hanging from a declaration root
// named "?xml", reached through three abstract interfaces. Names compare
// ASCII case-insensitively everywhere. The text form (parser and writer) and
// the file encodings are in xml_syntax.cpp and xml_file.cpp.
//
// Strings passed in are NUL-terminated UTF-16; a null pointer counts as "".
// Strings handed out by get_name, get_text, get_attribute_value and get_value
// belong to their node or attribute; those of to_string and get_all_text are
// new and are freed with free_string of any document (which wipes them).
// Allocation failure throws std::bad_alloc. A document and its nodes belong
// to one thread at a time.
#pragma once

#include <string_view>

#include "platform/types.h"

class WQ_string;
namespace wq::platform {
class file;
}

class WQ_xml_attrib {
 public:
    virtual const char16_t* get_name() const = 0;
    virtual const char16_t* get_value() const = 0;

 protected:
    ~WQ_xml_attrib() = default;
};

class WQ_xml_node {
 public:
    virtual const char16_t* get_name() const = 0;
    // The index-th attribute among those with that name (all with null).
    virtual WQ_xml_attrib* get_attribute(int index, const char16_t* name) = 0;
    // Replaces the value of the attribute of that name in place, or appends
    // a new one. False only for a null name.
    virtual BOOL set_attribute(const char16_t* name, const char16_t* value) = 0;
    // The same after decoding entity references in the value.
    virtual BOOL set_attribute_xml(const char16_t* name, const char16_t* escaped_value) = 0;
    virtual void remove_attribute(const char16_t* name) = 0;
    // "" (never null) when the attribute is missing.
    virtual const char16_t* get_attribute_value(const char16_t* name) const = 0;
    virtual const char16_t* get_text() const = 0;
    virtual void set_text(const char16_t* text) = 0;
    virtual void set_text_xml(const char16_t* escaped_text) = 0;
    // The own text when not empty, else the children's all-texts run
    // together in document order. Free it with free_string.
    virtual char16_t* get_all_text() const = 0;
    virtual bool has_children() const = 0;
    // The index-th child among those with that name (all with null).
    virtual WQ_xml_node* get_child(int index, const char16_t* name) = 0;
    // Depth first: a matching child wins before a later sibling is looked at.
    virtual WQ_xml_node* find_descendant(const char16_t* name) = 0;
    // A new last child; null for a null name.
    virtual WQ_xml_node* add_child(const char16_t* name) = 0;
    // Takes ownership of node and makes it the last child. A node that still
    // hangs elsewhere is moved here; this element or one of its ancestors is
    // refused, since that would close a loop.
    virtual void append_child(WQ_xml_node* node) = 0;
    // Unlinks a child; the caller owns it afterwards. Anything else is ignored.
    virtual void remove_child(WQ_xml_node* node) = 0;
    // The first child whose value of that attribute equals value ("" matches
    // a child without it).
    virtual WQ_xml_node* find_child_by_attribute(const char16_t* attribute_name, const char16_t* value) = 0;
    // "A/B/C" from here, taking the first child of each name.
    virtual WQ_xml_node* find_first_path(const char16_t* path) = 0;
    // "A/B/C" from here, trying every child of each name in document order.
    virtual WQ_xml_node* find_path(const char16_t* path) = 0;
    virtual WQ_xml_node* get_parent() = 0;
    // A new child of parent with source's name, text and attributes.
    virtual WQ_xml_node* copy_node(WQ_xml_node* source, WQ_xml_node* parent) = 0;
    // Deep copies of source's children (those named name, all with null)
    // appended to destination.
    virtual BOOL copy_children(WQ_xml_node* source, WQ_xml_node* destination, const char16_t* name) = 0;
    // Frees this element and its subtree; an element still linked to a
    // parent is unlinked from it first.
    virtual void destroy() = 0;
    // Same name and the same attributes in the same order; text and children
    // are not compared.
    virtual bool equals(const WQ_xml_node* other) const = 0;
    virtual bool differs(const WQ_xml_node* other) const = 0;
    // equals, and pairwise equals_deep children.
    virtual bool equals_deep(const WQ_xml_node* other) const = 0;
    // The text with &, ", ', < and > escaped.
    virtual void get_text_xml(WQ_string& out) const = 0;

 protected:
    ~WQ_xml_node() = default;
};

class WQ_xml_doc {
 public:
    // Frees a string from to_string or get_all_text; null is ignored.
    virtual void free_string(char16_t* text) = 0;
    virtual void release() = 0;
    virtual void clear() = 0;
    // A fresh declaration root "?xml" with version="1.0".
    virtual BOOL create_new() = 0;
    // Parses the text into a fresh tree; false for a malformed text, which
    // leaves the part already built (the document is then unusable).
    virtual BOOL load_string(const char16_t* text) = 0;
    // A whole file, decoded as its mark or declaration says. False, leaving
    // the document as it was, when the file cannot be opened or read, is
    // empty or is larger than 64 MiB.
    virtual BOOL load_file(const char16_t* path) = 0;
    virtual BOOL load_handle(wq::platform::file& file) = 0;
    // U+FEFF and the serialised tree; free it with free_string.
    virtual char16_t* to_string() = 0;
    virtual BOOL save_file(const char16_t* path) = 0;
    virtual BOOL save_handle(wq::platform::file& file) = 0;
    virtual WQ_xml_node* get_root() = 0;
    // destination becomes a fresh document holding copies of source's
    // document element and its siblings (not the source declaration's
    // attributes). It does not use this document.
    virtual BOOL copy(WQ_xml_doc* source, WQ_xml_doc* destination) = 0;

 protected:
    ~WQ_xml_doc() = default;
};

// An empty document (no root); the caller ends it with release.
WQ_xml_doc* create_xml_doc();

// Walking an element's children and attributes in document order, for
// readers that take several names in one pass instead of looking each up
// (null at the end): the first child and the one after a child, the first
// attribute and the one after an attribute, and whether a node's or an
// attribute's name is the given one as the model compares names.
WQ_xml_node* WQ_xml_first_child(WQ_xml_node* node);
WQ_xml_node* WQ_xml_next_sibling(WQ_xml_node* node);
WQ_xml_attrib* WQ_xml_first_attribute(WQ_xml_node* node);
WQ_xml_attrib* WQ_xml_next_attribute(WQ_xml_attrib* attribute);
bool WQ_xml_name_is(const WQ_xml_node* node, const char16_t* name, size_t length);
bool WQ_xml_name_is(const WQ_xml_attrib* attribute, const char16_t* name, size_t length);
// An element's text and an attribute's value with their lengths, as get_text
// and get_value give them (the model's texts hold no zero code unit, so the
// view ends where the text does); empty for null.
std::u16string_view WQ_xml_text(const WQ_xml_node* node);
std::u16string_view WQ_xml_value(const WQ_xml_attrib* attribute);
