// A GUID that keeps its canonical text form ("{XXXXXXXX-XXXX-XXXX-XXXX-
// XXXXXXXXXXXX}", upper case) beside its 16 bytes, wide and narrow. The
// texts are regenerated whenever the value is set, so set it through the
// constructors or assign, never through the Data fields.
#pragma once

#include <cstddef>

#include "platform/types.h"

class WQ_string;

class WQ_guid : public GUID {
 public:
    static constexpr size_t text_length = 38;

    // The zero GUID.
    WQ_guid();
    WQ_guid(const GUID& value);
    // Null gives the zero GUID.
    explicit WQ_guid(const GUID* value);
    // Parsed: 38 characters "{8-4-4-4-12}" or 36 characters without the
    // braces, hexadecimal digits in either case (another character in a digit
    // position counts as 0); any other shape, or null, gives the zero GUID.
    explicit WQ_guid(const char16_t* text);
    explicit WQ_guid(const WQ_string& text);
    WQ_guid(const WQ_guid& other) = default;
    WQ_guid& operator=(const WQ_guid& other) = default;
    virtual ~WQ_guid();

    void assign(const GUID& value);

    // Comparison of all 16 bytes.
    bool equals(const WQ_guid& other) const;
    bool differs(const WQ_guid& other) const { return !equals(other); }
    bool is_zero() const;

    // The 38-character text with braces, upper case.
    const char16_t* get_text() const { return wide_text_; }
    // The same 38 characters as single bytes.
    const char* get_narrow_text() const { return narrow_text_; }
    const GUID* get_guid() const { return this; }

 private:
    void regenerate_texts();

    char16_t wide_text_[text_length + 1];
    char narrow_text_[text_length + 1];
};

inline bool operator==(const WQ_guid& a, const WQ_guid& b) { return a.equals(b); }

// Parses GUID text as the text constructor does; false (out set to zero) for a
// text of another shape. For callers that must tell "unparsable" from a zero GUID.
bool WQ_parse_guid(const char16_t* text, size_t length, GUID& out);
