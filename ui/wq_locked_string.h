// WQ_locked_string: wide text typed by the user (a password), held in memory
// locked against swapping and wiped whenever it is replaced or released.
// It is never null: an unset string is "".
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/wq_string.h"
#include "platform/ui.h"

class WQ_locked_string : public WQ_types {
 public:
    WQ_locked_string() { clear(); }
    WQ_locked_string(const WQ_locked_string& other) { assign(other.get_text(), other.length()); }
    WQ_locked_string& operator=(const WQ_locked_string& other)
    {
        if (this != &other) assign(other.get_text(), other.length());
        return *this;
    }
    virtual ~WQ_locked_string() = default;

    // A copy of length characters (null text or length 0 gives "").
    void assign(const char16_t* text, size_t length)
    {
        wq::platform::locked_text fresh;
        fresh.reserve(length + 1);
        if (text) fresh.assign(text, text + length);
        fresh.push_back(0);
        text_.swap(fresh);
    }
    // A copy up to the terminating NUL.
    void assign(const char16_t* text) { assign(text, text ? std::char_traits<char16_t>::length(text) : 0); }
    void clear() { assign(nullptr, 0); }

    const char16_t* get_text() const { return text_.data(); }
    size_t length() const { return text_.size() - 1; }
    bool is_empty() const { return length() == 0; }
    std::u16string_view view() const { return std::u16string_view(text_.data(), length()); }
    bool equals(const char16_t* text) const { return text && view() == std::u16string_view(text); }
    // A WQ_string copy, for code that takes one (it wipes its buffer too).
    WQ_string to_string() const { return WQ_string(get_text()); }

 private:
    wq::platform::locked_text text_;
};
