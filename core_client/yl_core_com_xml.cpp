// Function documents sent to the core service and the readers of its results.
// Results are outside input: each reader checks what it takes and reads
// nothing past the text it was given.
#include <cstring>
#include <new>
#include <string_view>

#include "core_client/policy_text.h"
#include "core_client/scramble.h"
#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "keystore/key_records.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "xml/xml.h"

using wq::platform::bstr_holder;

// The document is made here and must exist for the object's whole life, because the other methods
// use document_ without testing it.
YL_core_com_xml::YL_core_com_xml() : document_(create_xml_doc())
{
    // When a constructor throws, the destructor does not run, so release is not called on the null
    // pointer.
    if (!document_) throw std::bad_alloc();
}

// The document is given back through release, not delete. Pointers returned by document_text or
// scrambled_text end with text_ here too.
YL_core_com_xml::~YL_core_com_xml()
{
    document_->release();
}

// Must come before the parameters: create_new starts the document again, so parameters added
// earlier are gone. The result is a root holding one function element with its name attribute.
void YL_core_com_xml::set_function(const char16_t* name)
{
    document_->create_new();
    WQ_xml_node* function = document_->get_root()->add_child(u"function");
    function->set_attribute(u"name", name);
}

void YL_core_com_xml::add_parameter(const char16_t* name, const char16_t* value)
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* function = root ? root->get_child(0, u"function") : nullptr;
    if (!function) return;
    WQ_xml_node* parameter = function->add_child(u"parameter");
    parameter->set_attribute(u"name", name);
    parameter->set_text(value);
}

void YL_core_com_xml::add_parameter_value(const char16_t* name, const char16_t* value)
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* function = root ? root->get_child(0, u"function") : nullptr;
    if (!function) return;
    WQ_xml_node* parameter = function->add_child(u"parameter");
    parameter->set_attribute(u"name", name);
    parameter->add_child(u"name")->set_attribute(u"value", value);
}

const char16_t* YL_core_com_xml::document_text()
{
    // The serialised buffer goes back to the document through free_string, so the text is copied
    // into text_ first and the caller gets a pointer into that copy.
    char16_t* serialised = document_->to_string();
    text_ = WQ_string(serialised);
    document_->free_string(serialised);
    return text_.get_text();
}

const char16_t* YL_core_com_xml::scrambled_text()
{
    char16_t* serialised = document_->to_string();
    bstr_holder scrambled;
    const HRESULT hr = scramble(serialised, scrambled.receive());
    // Freed before the result is tested, so that the failing path gives the buffer back as well.
    document_->free_string(serialised);
    if (FAILED(hr)) {
        // The text of an earlier call is dropped, so a failure leaves no old request behind in
        // this object.
        text_ = WQ_string();
        return nullptr;
    }
    // The holder frees its BSTR on return, hence the copy that outlives it.
    text_ = WQ_string(scrambled.get());
    return text_.get_text();
}

bool YL_core_com_xml::read_result(BSTR scrambled)
{
    if (!scrambled) return false;
    // The length comes from the BSTR itself and not from a terminator, so the form check sees
    // every character received, including a NUL.
    const std::u16string_view received(scrambled, SysStringLen(scrambled));
    bstr_holder plain;
    // The form check runs first, and unscramble is not called for a text that fails it.
    if (!is_scrambled_text(received) || FAILED(unscramble(received, plain.receive()))) {
        trace(u"YL_core_com_xml::read_result", u"Error decoding result string!\n");
        return false;
    }
    // The parser reads up to the first NUL; a plain text with one inside did
    // not come from a serialised document.
    const std::u16string_view text(plain.get(), SysStringLen(plain.get()));
    if (text.find(u'\0') != std::u16string_view::npos) {
        trace(u"YL_core_com_xml::read_result", u"Error decoding result string!\n");
        return false;
    }
    return document_->load_string(plain.get()) != 0;
}

// Shared by the string, Boolean and number readers. The pointer handed out belongs to the document
// and holds only until the document changes, so each reader copies or converts it at once.
bool YL_core_com_xml::result_text(const char16_t** text)
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* value = root ? root->get_child(0, u"value") : nullptr;
    if (!value) {
        trace(u"YL_core_com_xml::get_result_string", u"Unable to find value node!\n");
        return false;
    }
    const char16_t* found = value->get_text();
    // An empty value counts as a failure, so a caller cannot read an empty string as a result.
    if (!found || !*found) {
        trace(u"YL_core_com_xml::get_result_string", u"Value node has no XML value!\n");
        return false;
    }
    *text = found;
    return true;
}

bool YL_core_com_xml::get_result_string(char16_t** value)
{
    const char16_t* text = nullptr;
    if (!result_text(&text)) return false;
    *value = WQ_string(text).duplicate();
    return true;
}

bool YL_core_com_xml::get_result_bool(BOOL* value)
{
    const char16_t* text = nullptr;
    if (!result_text(&text)) return false;
    // Converted into a local first, so the caller's variable keeps its old content when the text
    // is not a Boolean.
    BOOL result = 0;
    if (!policy_text_to_bool(text, &result)) {
        trace(u"YL_core_com_xml::get_result_bool", u"Return value is not of type BOOL!\n");
        return false;
    }
    *value = result;
    return true;
}

bool YL_core_com_xml::get_result_dword(DWORD* value)
{
    const char16_t* text = nullptr;
    if (!result_text(&text)) return false;
    DWORD result = 0;
    if (!policy_text_to_number(text, &result)) {
        trace(u"YL_core_com_xml::get_result_dword", u"Return value is not of type DWORD!\n");
        return false;
    }
    *value = result;
    return true;
}

// Builds a temporary key record from the first key element, checks its id and hands out a copy.
// The record is deleted on each path after it was made.
bool YL_core_com_xml::get_result_key_id(YL_key_id** id)
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* key = root ? root->get_child(0, u"key") : nullptr;
    if (!key) {
        trace(u"YL_core_com_xml::get_result_key_id", u"Return value does not contain a key id!\n");
        return false;
    }
    YL_encryption_key* record = YL_encryption_key::get_instance(key);
    if (!record) {
        trace(u"YL_core_com_xml::get_result_key_id",
              u"Return value does not contain a valid key!\n");
        return false;
    }
    // A usable id names a concrete, non-zero GUID; a record made from an id
    // text that named nothing carries the zero GUID.
    const YL_key_id* record_id = nullptr;
    if (!record->get_key_id(&record_id) || !record_id || !record_id->get_guid() ||
        !record_id->has_guid()) {
        trace(u"YL_core_com_xml::get_result_key_id",
              u"Returned key does not contain a valid key id!\n");
        delete record;
        return false;
    }
    // The id belongs to the record, so it must be copied before the record is deleted.
    YL_key_id* copy = new YL_key_id(*record_id);
    delete record;
    *id = copy;
    return true;
}

bool YL_core_com_xml::get_result_keys(YL_encryption_keys** keys)
{
    WQ_xml_node* root = document_->get_root();
    WQ_xml_node* list = root ? root->get_child(0, u"keys") : nullptr;
    if (!list) {
        trace(u"YL_core_com_xml::get_result_keys", u"Unable to find any keys node!\n");
        return false;
    }
    // The list is built as a new object from the element, and ownership passes to the caller on
    // success.
    YL_encryption_keys* found = YL_encryption_keys::from_xml(list);
    if (!found) {
        trace(u"YL_core_com_xml::get_result_keys", u"Keys node contained illegal XML!\n");
        return false;
    }
    *keys = found;
    return true;
}
