// The system's owning wide string (UTF-16), which may be null as distinct from
// "", with its conversions (narrow text, numbers, file times, base64), and the
// printf-style WQ_stringf. Every buffer a string gives back is zero-filled
// first, since strings carry secrets. Allocation failure throws std::bad_alloc.
// Short texts (algorithm names, key names, key contexts) live in a buffer
// inside the string, so copying one allocates nothing; that buffer is wiped
// like a heap one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/secure_memory.h"
#include "platform/process.h"
#include "platform/types.h"

// The empty common base of the foundation's value classes.
class WQ_types {
};

// A file time: 100-nanosecond intervals since 1601-01-01 (FILETIME as one number).
struct WQ_file_time {
    uint64_t value = 0;
};

class WQ_string : public WQ_types {
 public:
    // The empty text "".
    WQ_string();
    // A copy of the text; a null pointer gives a null string.
    WQ_string(const char16_t* text);
    // A copy of the view's characters up to the first NUL, if any (a view
    // with a null data pointer gives a null string).
    explicit WQ_string(std::u16string_view text);
    // Narrow text in the system default code page; null gives a null string.
    explicit WQ_string(const char* text);
    WQ_string(const WQ_string& other);
    // A copy of *other; a null pointer gives a null string.
    explicit WQ_string(const WQ_string* other);
    // Leaves other a null string.
    WQ_string(WQ_string&& other) noexcept;
    // The base64 text of count bytes when encoding is 0 (the only encoding);
    // any other encoding, or null bytes with a count, gives a null string.
    WQ_string(const void* bytes, size_t count, int encoding);
    // "YYYY-MM-DD hh:mm:ss" of the file time, without any time-zone change;
    // a time that cannot be converted (2^63 or more) gives a null string.
    explicit WQ_string(WQ_file_time time);
    // kind 0: the string resource whose id is the number's low 32 bits (null
    // when no source holds it); kind 1: the number in unsigned decimal; any
    // other kind: a null string.
    WQ_string(uint64_t number, int kind);

    virtual ~WQ_string();
    // Slot 1: the negation of equals.
    virtual bool differs(const WQ_string& other) const;

    WQ_string& operator=(const WQ_string& other);
    WQ_string& operator=(WQ_string&& other) noexcept;
    WQ_string& operator=(const char16_t* text);

    // Replaces the text with a copy (null makes a null string); assigning a
    // string its own text changes nothing.
    void assign(const char16_t* text);
    void assign(const WQ_string& other);
    // Appends; a null argument changes nothing, a null string counts as "".
    void append(const char16_t* text);
    void append(const WQ_string& other);

    // Exact comparison; a null string equals only a null string or null pointer.
    bool equals(const WQ_string& other) const;
    bool equals(const char16_t* text) const;

    // Wide characters, 0 for a null string.
    size_t length() const;
    // True for a null string and for "".
    bool is_empty() const;
    // True only for a null string.
    bool is_null() const { return text_ == nullptr; }
    // The buffer itself (may be null), valid until the string changes or
    // moves (a short text lives inside the string object).
    const char16_t* get_text() const { return text_; }
    // The text as a view ("" for a null string).
    std::u16string_view view() const;

    // The text from start to the end; false (out untouched) unless start < length.
    bool substring(size_t start, WQ_string& out) const;
    // count characters from start; false (out untouched) unless start < length
    // and start + count <= length.
    bool substring(size_t start, size_t count, WQ_string& out) const;

    // Base64 decoding (encoding 0 only; false for a null string or another
    // encoding). On success *buffer is a new allocation of *length bytes
    // (never null, even for zero bytes) that the caller releases with
    // WQ_free_bytes(*buffer, *length), which wipes it. On failure *buffer is
    // null and *length 0.
    bool decode_base64(uint8_t** buffer, size_t* length, int encoding) const;
    // The same into a wiping buffer (replaced on success, cleared on failure).
    bool decode_base64(WQ_secure_bytes& out, int encoding) const;

    // SysAllocString of the text (null for a null string); the caller frees
    // it with SysFreeString.
    BSTR to_bstr() const;

    // A heap copy of the text (null for a null string), allocated with new[];
    // the caller releases it with WQ_free_text (which wipes) or delete[].
    char16_t* duplicate() const;

 private:
    // Characters the inline buffer holds, the terminator included: enough
    // for a key's creation time ("YYYY-MM-DD hh:mm:ss") and most key names,
    // so records read by the thousand make no heap block for them. Larger
    // strings make long lists of key records large enough that the heap
    // gives their pages back and faults them in again on every listing.
    static constexpr size_t inline_capacity = 20;

    bool is_inline() const { return text_ == inline_; }
    // Replaces the text with length characters from text, which may lie in
    // this string's own buffer.
    void set(const char16_t* text, size_t length);
    // Takes ownership of a buffer made by new[].
    void adopt(char16_t* buffer);
    // Wipes and gives up the text; the string is then null.
    void release() noexcept;
    // Takes other's text and leaves other null.
    void take(WQ_string& other) noexcept;

    // Either null, inline_ or a heap buffer of the exact length. While the
    // text is inline, every character after it is zero.
    char16_t* text_;
    char16_t inline_[inline_capacity];
};

// Concatenation: the first text followed by the second; a null second
// operand gives a copy of the first, a null first counts as "".
WQ_string operator+(const WQ_string& left, const WQ_string& right);
inline bool operator==(const WQ_string& a, const WQ_string& b) { return a.equals(b); }
inline bool operator==(const WQ_string& a, const char16_t* b) { return a.equals(b); }

// A WQ_string made by printf-style formatting (foundation/format.h has the
// rules: in a wide format %s takes const char16_t* and %c a char16_t).
class WQ_stringf : public WQ_string {
 public:
    // A null format gives "".
    WQ_stringf(const char16_t* format, ...);
    // Formatted with the narrow rules, then converted from the default code page.
    WQ_stringf(const char* format, ...);
    // The string resource with that id is the wide format; a missing resource
    // (or a malformed format) gives a null string.
    WQ_stringf(UINT resource_id, ...);
    WQ_stringf(const WQ_string& other);
};

// The formatted text of a wide format and an argument list; a malformed
// format gives a null string, a null format "".
WQ_string WQ_vstringf(const char16_t* format, va_list args);

// Calendar fields as "%04d-%02d-%02d %02d:%02d:%02d".
WQ_string WQ_time_text(const wq::platform::system_time& time);
// The local time now in that form.
WQ_string WQ_local_time_text();

// FileTimeToSystemTime: calendar fields of a file time without any time-zone
// change; false for 2^63 and above.
bool WQ_file_time_to_system_time(uint64_t file_time, wq::platform::system_time& out);

// The base64 decoder of WQ_string::decode_base64 on a text of known length
// (holding no zero code unit): writes the bytes to out (which has room for
// length / 4 * 3 + 3 of them, or is null to count only) and returns how many
// there are.
size_t WQ_decode_base64_text(std::u16string_view text, uint8_t* out);

// Releases what duplicate or decode_base64 handed out, zero-filling it first.
void WQ_free_text(char16_t* text);
void WQ_free_bytes(uint8_t* bytes, size_t length);

// Defined with the resource lookup: a new NUL-terminated copy of string
// resource id (the caller frees it with delete[]), or null when none holds it.
char16_t* WQ_load_string_resource(uint32_t id);
