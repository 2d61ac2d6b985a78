// WQ_string and WQ_stringf: copies, concatenation, comparison, base64 and the
// time texts. Every buffer is wiped before it goes back to the heap. The
// constructions from string resources live in wq_string_resource.cpp.
#include "foundation/wq_string.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/cpu_features.h"
#include "foundation/format.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

// A null text measures 0, the same as "", so callers that must keep null and empty apart test the
// pointer themselves.
size_t text_length(const char16_t* text)
{
    return text ? std::char_traits<char16_t>::length(text) : 0;
}

// Only the terminator is written; the caller must fill all length characters before the buffer can
// be released, since release_text looks for the first zero.
char16_t* allocate_text(size_t length)
{
    // Guards both length + 1 and the byte count. The largest length let through is max / 2 - 1,
    // whose length + 1 characters still fit in size_t as bytes.
    if (length >= std::numeric_limits<size_t>::max() / sizeof(char16_t)) throw std::bad_alloc();
    char16_t* buffer = new char16_t[length + 1];
    buffer[length] = 0;
    return buffer;
}

char16_t* copy_text(const char16_t* text, size_t length)
{
    char16_t* buffer = allocate_text(length);
    if (length) std::memcpy(buffer, text, length * sizeof(char16_t));
    return buffer;
}

// The buffer's size is not stored anywhere, so the wipe covers the text up to its first zero and
// that zero. A zero written into the middle of a heap text would leave the characters after it
// unwiped.
void release_text(char16_t* text)
{
    if (!text) return;
    WQ_secure_wipe(text, (text_length(text) + 1) * sizeof(char16_t));
    delete[] text;
}

constexpr char16_t base64_alphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each ASCII character in base64, -1 for '=', -2 for the
// characters that are dropped. A table, since branching on the character
// class of random key material mispredicts at nearly every character.
constexpr auto base64_values = [] {
    struct table {
        int8_t value[128];
    } t{};
    for (auto& v : t.value) v = -2;
    for (int i = 0; i < 64; ++i) t.value[base64_alphabet[i]] = static_cast<int8_t>(i);
    t.value[static_cast<int>('=')] = -1;
    return t;
}();

// The range test comes before the lookup because the table has 128 entries; a unit from 128 on
// counts as a dropped character.
int base64_value(char16_t c)
{
    return c < 128 ? base64_values.value[c] : -2;
}

#if defined(__x86_64__)
// Turns on SSSE3 for the one function that carries it, so the rest of the file still builds for
// the baseline processor. Such a function may run only after WQ_processor_has_shuffles has said
// yes.
#define WQ_BASE64_TARGET __attribute__((target("ssse3")))

// Sixteen characters at a time on the processor's byte shuffles, for as
// long as all sixteen are of the alphabet (no '=', no white space, nothing
// beyond ASCII): the characters' values from lookups by their high and low
// four bits, then each four values packed into three bytes. Stops before
// the first sixteen that are not all plain, which the caller decodes as
// before. Returns the characters taken; produced grows by the bytes.
template <bool counting>
WQ_BASE64_TARGET size_t decode_plain_blocks(const char16_t* p, size_t available, uint8_t* out, size_t& produced)
{
    // Each bit in lut_low and lut_high stands for a reason to refuse a character, and a character
    // is plain when its two entries share no bit. 'A' (0x41) gives 0x11 and 0x04, which share
    // none; '=' (0x3d) gives 0x1b and 0x02, which share 0x02.
    const __m128i lut_low = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a);
    const __m128i lut_high = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10);
    // What to add to a character to get its value, chosen by its high four bits: 'A' is 65 - 65 =
    // 0, 'a' is 97 - 71 = 26, '0' is 48 + 4 = 52, '+' is 43 + 19 = 62.
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    size_t taken = 0;
    while (available - taken >= 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + taken));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + taken + 8));
        // Code units from 256 on saturate to 0 or 255, neither of them a
        // character of the alphabet, like every unit from 128 on.
        __m128i text = _mm_packus_epi16(first, second);
        // The shift works on 32-bit lanes, so bits of the neighbouring byte slip in. The mask
        // clears bit 7, which would make the shuffle return 0; the stray bit 5 it lets through is
        // ignored by the shuffle.
        const __m128i high_bits = _mm_and_si128(_mm_srli_epi32(text, 4), mask_2f);
        const __m128i low_bits = _mm_and_si128(text, mask_2f);
        const __m128i high = _mm_shuffle_epi8(lut_high, high_bits);
        const __m128i low = _mm_shuffle_epi8(lut_low, low_bits);
        // One refused character rejects the whole block before taken or produced moves, so the
        // caller resumes exactly at its first character.
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(low, high), _mm_setzero_si128())) != 0) break;
        if constexpr (!counting) {
            // '/' shares its high four bits with '+' but needs another offset. The comparison
            // gives -1 for it, which moves the index from 2 to 1, and 47 + 16 = 63.
            const __m128i is_slash = _mm_cmpeq_epi8(text, mask_2f);
            text = _mm_add_epi8(text, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(is_slash, high_bits)));
            // Four 6-bit values become one 24-bit group per 32 bits, whose
            // bytes go out most significant first.
            const __m128i pairs = _mm_maddubs_epi16(text, _mm_set1_epi32(0x01400140));
            // The first multiply-add made a * 64 + b of each two values; this one makes the first
            // pair * 4096 + the second, which equals a << 18 | b << 12 | c << 6 | d.
            const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
            const __m128i bytes =
                _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
            // Twelve bytes exactly: the caller's room holds no more.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + produced), bytes);
            const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
            std::memcpy(out + produced + 8, &last, sizeof last);
        }
        produced += 12;
        taken += 16;
    }
    return taken;
}
#endif

// Decodes the significant characters of text in complete groups of four;
// each group gives a byte per character before its first '=', less one.
// Counting only, out is not written. Returns the number of bytes.
template <bool counting>
size_t decode_groups(std::u16string_view text, uint8_t* out)
{
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    size_t produced = 0;
    // A group may be spread over dropped characters such as line breaks, so its values and their
    // number are kept from one turn of the loop to the next.
    int group[4];
    int filled = 0;
#if defined(__x86_64__)
    const bool shuffles = WQ_processor_has_shuffles();
#endif
    while (p != end) {
        // Well-formed text comes four plain characters at a time; a group
        // with any other character goes the long way below.
        if (filled == 0) {
#if defined(__x86_64__)
            // Allowed only between groups: with a group partly filled, the next characters belong
            // to it and not to a new one. Both fast paths advance p and produced by whole groups,
            // so filled stays 0.
            if (shuffles) p += decode_plain_blocks<counting>(p, static_cast<size_t>(end - p), out, produced);
#endif
            while (end - p >= 4) {
                const char16_t u0 = p[0], u1 = p[1], u2 = p[2], u3 = p[3];
                // The four units joined by OR stay below 128 only if each one does, so a single
                // test protects the four lookups.
                if ((u0 | u1 | u2 | u3) >= 128) break;
                const int a = base64_values.value[u0], b = base64_values.value[u1], c = base64_values.value[u2],
                          d = base64_values.value[u3];
                // The dropped and '=' values are negative, and a sign bit survives the OR, so this
                // catches either in any of the four places.
                if ((a | b | c | d) < 0) break;
                const uint32_t bits = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
                if constexpr (!counting) {
                    out[produced] = static_cast<uint8_t>(bits >> 16);
                    out[produced + 1] = static_cast<uint8_t>(bits >> 8);
                    out[produced + 2] = static_cast<uint8_t>(bits);
                }
                produced += 3;
                p += 4;
            }
            // The fast paths can use up the text, and the line below would then read past its end.
            if (p == end) break;
        }
        const int v = base64_value(*p++);
        // Dropped characters take no place in a group, while '=' does. "QU", a line break and "I="
        // therefore form one group.
        if (v == -2) continue;
        group[filled++] = v;
        // A last group with fewer than four characters never gets past this point, so it yields no
        // bytes.
        if (filled < 4) continue;
        filled = 0;
        int significant = 0;
        while (significant < 4 && group[significant] >= 0) ++significant;
        // One value holds only 6 bits, not enough for a byte, so a group with '=' in its first or
        // second place yields nothing. Decoding still goes on with the next group.
        if (significant < 2) continue;
        uint32_t bits = 0;
        // Values from the first '=' on count as zero, even if a letter follows it. "QUI=" has the
        // values 16, 20 and 8, which make 0x414200; with three significant characters the two
        // bytes 0x41 and 0x42 go out.
        for (int i = 0; i < 4; ++i) bits = (bits << 6) | static_cast<uint32_t>(i < significant ? group[i] : 0);
        for (int i = 0; i < significant - 1; ++i) {
            if constexpr (!counting) out[produced] = static_cast<uint8_t>(bits >> (16 - 8 * i));
            ++produced;
        }
    }
    // The array still holds values of the last group decoded here, which are part of the content.
    WQ_secure_wipe(group, sizeof group);
    return produced;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so month
    // lengths follow one formula. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year
    // 369, day 306 of that year, which comes out as 1970-01-01.
    days += 719468;
    // Division rounds toward zero, so negative days are shifted first to round down; doe then
    // stays within 0 to 146096, the days of a 400-year cycle.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year and so belong to the next calendar year.
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Makes "", which is not the same as the null text that the other constructors can leave. The
// buffer is zeroed to its end because assign and take copy it whole.
WQ_string::WQ_string() : text_(inline_)
{
    std::memset(inline_, 0, sizeof inline_);
}

WQ_string::WQ_string(const char16_t* text) : text_(nullptr)
{
    if (text) set(text, text_length(text));
}

// The text ends at an embedded NUL: what lay beyond it could not be wiped on
// release, which measures the text by its terminator.
WQ_string::WQ_string(std::u16string_view text) : text_(nullptr)
{
    // A view without data gives a null text, while an empty view that has a data pointer gives "".
    if (text.data()) set(text.data(), text.substr(0, text.find(u'\0')).size());
}

WQ_string::WQ_string(const char* text) : text_(nullptr)
{
    if (!text) return;
    std::u16string wide = wq::platform::multi_byte_to_wide(wq::platform::CP_ACP, text);
    set(wide.data(), wide.size());
    // The converted copy is a second trace of the text, so it is wiped before its own destructor
    // frees it.
    WQ_secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
}

WQ_string::WQ_string(const WQ_string& other) : text_(nullptr)
{
    assign(other);
}

WQ_string::WQ_string(const WQ_string* other) : text_(nullptr)
{
    if (other) assign(*other);
}

WQ_string::WQ_string(WQ_string&& other) noexcept : text_(nullptr)
{
    take(other);
}

// Encodes bytes as base64 with '=' padding. An unknown encoding, or null bytes with a count,
// leaves the text null; a count of 0 gives "". The result stays on the heap however short it is,
// so a text outside inline_ is not necessarily a long one.
WQ_string::WQ_string(const void* bytes, size_t count, int encoding) : text_(nullptr)
{
    if (encoding != 0 || (!bytes && count)) return;
    // Each three bytes become four characters of two bytes, 8 in all, so this keeps the size of
    // the output from overflowing.
    if (count / 3 >= std::numeric_limits<size_t>::max() / 8) throw std::bad_alloc();
    const auto* in = static_cast<const uint8_t*>(bytes);
    const size_t length = (count + 2) / 3 * 4;
    char16_t* out = allocate_text(length);
    size_t o = 0;
    for (size_t i = 0; i < count; i += 3) {
        const size_t left = count - i;
        // The bytes are packed from the top of 24 bits and missing ones count as zero. A single
        // 0x41 gives 0x410000, whose first two 6-bit values are both 16, hence "QQ==".
        uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) bits |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) bits |= in[i + 2];
        out[o++] = base64_alphabet[(bits >> 18) & 63];
        out[o++] = base64_alphabet[(bits >> 12) & 63];
        out[o++] = left > 1 ? base64_alphabet[(bits >> 6) & 63] : u'=';
        out[o++] = left > 2 ? base64_alphabet[bits & 63] : u'=';
    }
    text_ = out;
}

WQ_string::WQ_string(WQ_file_time time) : text_(nullptr)
{
    wq::platform::system_time fields{};
    // A time that cannot be converted leaves the text null.
    if (!WQ_file_time_to_system_time(time.value, fields)) return;
    *this = WQ_time_text(fields);
}

WQ_string::~WQ_string()
{
    release();
}

// Wipes the text in either place and leaves the string null, so the caller has to give text_ a new
// value if it wants "".
void WQ_string::release() noexcept
{
    if (is_inline())
        WQ_secure_wipe(inline_, sizeof inline_);
    else
        release_text(text_);
    text_ = nullptr;
}

// Overwrites text_ without releasing it, so the caller must have released this string or just
// constructed it. The other string ends up null, not "".
void WQ_string::take(WQ_string& other) noexcept
{
    if (other.is_inline()) {
        // An inline text cannot be handed over by its pointer, which points into the other object;
        // the characters are copied and the source wiped.
        std::memcpy(inline_, other.inline_, sizeof inline_);
        text_ = inline_;
        WQ_secure_wipe(other.inline_, sizeof other.inline_);
    } else {
        text_ = other.text_;
    }
    other.text_ = nullptr;
}

// Stores length characters and chooses their place: inline if they fit together with a terminator,
// else on the heap. The text needs no terminator of its own and may lie inside this string, as
// when substring writes back to its source, so each branch finishes reading before it wipes or
// frees.
void WQ_string::set(const char16_t* text, size_t length)
{
    if (length >= inline_capacity) {
        // The copy is made first: text may point into this string's own buffer.
        adopt(copy_text(text, length));
        return;
    }
    if (is_inline()) {
        // Source and target may overlap here, which memmove allows. The wipe after it supplies the
        // terminator, removes what is left of a longer old text and keeps the tail zero.
        std::memmove(inline_, text, length * sizeof(char16_t));
        WQ_secure_wipe(inline_ + length, (inline_capacity - length) * sizeof(char16_t));
        return;
    }
    if (length) std::memcpy(inline_, text, length * sizeof(char16_t));
    std::memset(inline_ + length, 0, (inline_capacity - length) * sizeof(char16_t));
    // Only now may the old heap buffer go, since text can point into it.
    release_text(text_);
    text_ = inline_;
}

bool WQ_string::differs(const WQ_string& other) const
{
    return !equals(other);
}

WQ_string& WQ_string::operator=(const WQ_string& other)
{
    assign(other);
    return *this;
}

WQ_string& WQ_string::operator=(WQ_string&& other) noexcept
{
    // Without this test a move onto itself would wipe the text and then take the null that was
    // left.
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

WQ_string& WQ_string::operator=(const char16_t* text)
{
    assign(text);
    return *this;
}

// Takes ownership of a zero-terminated buffer from new[]. It must be finished before the call,
// because the old text it may have been built from is wiped here.
void WQ_string::adopt(char16_t* buffer)
{
    release();
    text_ = buffer;
}

void WQ_string::assign(const char16_t* text)
{
    // Covers assigning a string's own text as well as null to null.
    if (text == text_) return;
    if (text)
        set(text, text_length(text));
    else
        release();
}

void WQ_string::assign(const WQ_string& other)
{
    if (&other == this) return;
    if (other.is_inline()) {
        // The whole buffer at once: its tail is zero, so no length is needed.
        if (!is_inline()) {
            release_text(text_);
            text_ = inline_;
        }
        std::memcpy(inline_, other.inline_, sizeof inline_);
        return;
    }
    // A heap text is measured again and stored by set, so a short one moves into the inline buffer
    // of the copy. A null text makes this one null.
    assign(other.text_);
}

// Builds the joined text apart from both sources before it replaces the old one, so a string can
// be appended to itself. Null changes nothing, but "" appended to a null string turns it into "".
void WQ_string::append(const char16_t* text)
{
    if (!text) return;
    const size_t left = text_length(text_);
    const size_t right = text_length(text);
    // Tests the sum by subtraction, since left + right itself could wrap around.
    if (right > std::numeric_limits<size_t>::max() / sizeof(char16_t) - left - 1) throw std::bad_alloc();
    if (left + right < inline_capacity) {
        char16_t joined[inline_capacity];
        if (left) std::memcpy(joined, text_, left * sizeof(char16_t));
        if (right) std::memcpy(joined + left, text, right * sizeof(char16_t));
        set(joined, left + right);
        // The joined text on the stack is a further copy and would otherwise outlive the call.
        WQ_secure_wipe(joined, sizeof joined);
        return;
    }
    char16_t* joined = allocate_text(left + right);
    if (left) std::memcpy(joined, text_, left * sizeof(char16_t));
    if (right) std::memcpy(joined + left, text, right * sizeof(char16_t));
    adopt(joined);
}

void WQ_string::append(const WQ_string& other)
{
    append(other.text_);
}

bool WQ_string::equals(const WQ_string& other) const
{
    return equals(other.text_);
}

bool WQ_string::equals(const char16_t* text) const
{
    // Null equals only null, so a null text and "" differ here although is_empty is true for both.
    if (!text_ || !text) return !text_ && !text;
    // Stops at the first difference, so neither text is read past its end.
    const char16_t* a = text_;
    while (*a && *a == *text) {
        ++a;
        ++text;
    }
    return *a == *text;
}

size_t WQ_string::length() const
{
    return text_length(text_);
}

bool WQ_string::is_empty() const
{
    return !text_ || !text_[0];
}

// A null text gives an empty view whose data pointer is not null, so a string built from the view
// is "" and no longer null.
std::u16string_view WQ_string::view() const
{
    return text_ ? std::u16string_view(text_) : std::u16string_view(u"");
}

bool WQ_string::substring(size_t start, WQ_string& out) const
{
    const size_t n = length();
    // Also refuses start == n, so no substring can be taken from an empty text. On false, out
    // keeps what it had.
    if (start >= n) return false;
    return substring(start, n - start, out);
}

bool WQ_string::substring(size_t start, size_t count, WQ_string& out) const
{
    const size_t n = length();
    // Written as a subtraction because start + count could overflow; n - start cannot wrap once
    // start < n holds.
    if (start >= n || count > n - start) return false;
    out.set(text_ + start, count);
    return true;
}

// Runs the decoder twice, first to count and then to write into a buffer of that size. Characters
// outside the alphabet are skipped, not reported, so true with length 0 is possible. The caller
// owns the buffer and releases it with WQ_free_bytes.
bool WQ_string::decode_base64(uint8_t** buffer, size_t* length, int encoding) const
{
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    if (!buffer || !length || !text_ || encoding != 0) return false;
    const std::u16string_view text(text_);
    const size_t n = decode_groups<true>(text, nullptr);
    // At least one byte is allocated, so the buffer is a real one even when nothing was decoded.
    uint8_t* out = new uint8_t[n ? n : 1];
    decode_groups<false>(text, out);
    *buffer = out;
    *length = n;
    return true;
}

bool WQ_string::decode_base64(WQ_secure_bytes& out, int encoding) const
{
    out.clear();
    if (!text_ || encoding != 0) return false;
    const std::u16string_view text(text_);
    WQ_secure_bytes decoded(decode_groups<true>(text, nullptr));
    decode_groups<false>(text, decoded.data());
    out.swap(decoded);
    return true;
}

// Call it with a null out for the size, then with room for that many bytes; the buffer's size is
// not checked.
size_t WQ_decode_base64_text(std::u16string_view text, uint8_t* out)
{
    return out ? decode_groups<false>(text, out) : decode_groups<true>(text, nullptr);
}

// A null result means the text is null, since a failed allocation throws. The caller frees the
// BSTR with SysFreeString.
BSTR WQ_string::to_bstr() const
{
    if (!text_) return nullptr;
    BSTR copy = SysAllocString(text_);
    if (!copy) throw std::bad_alloc();
    return copy;
}

// The caller owns the copy and returns it through WQ_free_text, which wipes it; a null text gives
// null.
char16_t* WQ_string::duplicate() const
{
    return text_ ? copy_text(text_, text_length(text_)) : nullptr;
}

WQ_string operator+(const WQ_string& left, const WQ_string& right)
{
    WQ_string joined(left);
    joined.append(right);
    return joined;
}

WQ_stringf::WQ_stringf(const char16_t* format, ...)
{
    if (!format) return;  // the base constructor already made ""
    va_list args;
    va_start(args, format);
    *this = WQ_vstringf(format, args);
    va_end(args);
}

WQ_stringf::WQ_stringf(const char* format, ...)
{
    if (!format) return;
    va_list args;
    va_start(args, format);
    WQ_narrow_text narrow;
    bool ok = WQ_vformat(narrow, format, args);
    va_end(args);
    if (!ok) {
        // A failed format leaves null, which tells it apart from an empty result. The cast picks
        // the overload that takes text.
        assign(static_cast<const char16_t*>(nullptr));
        return;
    }
    std::u16string wide = wq::platform::multi_byte_to_wide(wq::platform::CP_ACP,
                                                           std::string_view(narrow.data(), narrow.size()));
    assign(WQ_string(std::u16string_view(wide.data() ? wide.data() : u"", wide.size())));
    WQ_secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
}

WQ_stringf::WQ_stringf(const WQ_string& other) : WQ_string(other) {}

// A null format gives "", a failed one gives null. The result ends at an embedded zero character
// if the formatting produced one.
WQ_string WQ_vstringf(const char16_t* format, va_list args)
{
    if (!format) return WQ_string();
    WQ_wide_text out;
    if (!WQ_vformat(out, format, args)) return WQ_string(static_cast<const char16_t*>(nullptr));
    return WQ_string(std::u16string_view(out.empty() ? u"" : out.data(), out.size()));
}

// Splits a count of 100-nanosecond ticks since 1601-01-01 into date and time without any time zone
// shift. Values above the signed 64-bit maximum are refused and leave out untouched.
bool WQ_file_time_to_system_time(uint64_t file_time, wq::platform::system_time& out)
{
    if (file_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    constexpr uint64_t ticks_per_second = 10000000;
    constexpr int64_t days_1601_to_1970 = 134774;
    const uint64_t seconds = file_time / ticks_per_second;
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const uint64_t second_of_day = seconds % 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days - days_1601_to_1970, year, month, day);
    out.year = static_cast<WORD>(year);
    out.month = static_cast<WORD>(month);
    out.day = static_cast<WORD>(day);
    // 1601-01-01 was a Monday; 0 is Sunday.
    out.day_of_week = static_cast<WORD>((days + 1) % 7);
    out.hour = static_cast<WORD>(second_of_day / 3600);
    out.minute = static_cast<WORD>(second_of_day / 60 % 60);
    out.second = static_cast<WORD>(second_of_day % 60);
    out.milliseconds = static_cast<WORD>(file_time / 10000 % 1000);
    return true;
}

WQ_string WQ_time_text(const wq::platform::system_time& time)
{
    return WQ_stringf(u"%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                      time.minute, time.second);
}

WQ_string WQ_local_time_text()
{
    return WQ_time_text(wq::platform::local_time());
}

void WQ_free_text(char16_t* text)
{
    release_text(text);
}

// Decoded bytes may contain zeros, so unlike WQ_free_text this cannot find the end itself: length
// must be the one the buffer was returned with, or part of it stays unwiped.
void WQ_free_bytes(uint8_t* bytes, size_t length)
{
    if (!bytes) return;
    WQ_secure_wipe(bytes, length);
    delete[] bytes;
}
