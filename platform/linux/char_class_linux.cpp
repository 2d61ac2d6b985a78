// Wide-character classes through the C.UTF-8 locale, so the answers do not
// depend on the locale the process runs under. Only Linux code lives here.
#include "platform/char_class.h"

#include <locale.h>
#include <wctype.h>

namespace wq::platform {

namespace {

// The locale is made on first use and freed with the library; without
// C.UTF-8 the C locale's classes (ASCII) are used.
class unicode_ctype {
 public:
    unicode_ctype()
    {
        locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!locale_) locale_ = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }
    ~unicode_ctype()
    {
        if (locale_) ::freelocale(locale_);
    }
    unicode_ctype(const unicode_ctype&) = delete;
    unicode_ctype& operator=(const unicode_ctype&) = delete;
    locale_t get() const { return locale_; }

 private:
    locale_t locale_ = static_cast<locale_t>(0);
};

locale_t unicode_locale()
{
    static const unicode_ctype made;
    return made.get();
}

bool surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

template <typename Test>
bool in_class(char16_t c, Test test)
{
    if (surrogate(c)) return false;
    locale_t l = unicode_locale();
    return l && test(static_cast<wint_t>(c), l) != 0;
}

}  // namespace

bool is_wide_space(char16_t c) { return in_class(c, ::iswspace_l); }
bool is_wide_punct(char16_t c) { return in_class(c, ::iswpunct_l); }
bool is_wide_digit(char16_t c) { return in_class(c, ::iswdigit_l); }
bool is_wide_alpha(char16_t c) { return in_class(c, ::iswalpha_l); }
bool is_wide_upper(char16_t c) { return in_class(c, ::iswupper_l); }
bool is_wide_lower(char16_t c) { return in_class(c, ::iswlower_l); }

char16_t to_wide_upper(char16_t c)
{
    if (surrogate(c)) return c;
    locale_t l = unicode_locale();
    if (!l) return c;
    const wint_t upper = ::towupper_l(static_cast<wint_t>(c), l);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

}  // namespace wq::platform
