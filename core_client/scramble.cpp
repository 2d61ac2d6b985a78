// Scrambling and unscrambling of the texts exchanged with the core service.
#include "core_client/scramble.h"

#include <limits>

#include "platform/com.h"

namespace {

constexpr char16_t swap_bytes(char16_t unit)
{
    return static_cast<char16_t>(((unit & 0x00ffu) << 8) | ((unit & 0xff00u) >> 8));
}

constexpr size_t group_size = 15;
constexpr char16_t unit_base = 0x4000;

// The largest unit count whose byte count still fits a BSTR's 32-bit prefix.
constexpr size_t max_bstr_units = std::numeric_limits<uint32_t>::max() / 2 - 1;

size_t counted_length(const char16_t* text)
{
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// A BSTR of exactly units code units (terminated), or null.
BSTR allocate_units(size_t units)
{
    if (units > max_bstr_units) return nullptr;
    return SysAllocStringByteLen(nullptr, static_cast<UINT>(units * sizeof(char16_t)));
}

}  // namespace

void scramble_units(const char16_t* plain, size_t n, char16_t* out)
{
    char16_t chain = core_chain_seed;
    char16_t* group_words = out + n;
    // Group by group, so the group word is written after its last unit
    // without a division per unit.
    for (size_t first = 0; first < n; first += group_size) {
        const size_t count = n - first < group_size ? n - first : group_size;
        unsigned high_bits = 0;
        for (size_t k = 0; k < count; ++k) {
            const char16_t linked = swap_bytes(static_cast<char16_t>(plain[first + k] ^ chain));
            chain = linked;
            out[first + k] = static_cast<char16_t>((linked & 0x7fffu) + unit_base);
            high_bits |= static_cast<unsigned>(linked >> 15) << k;
        }
        *group_words++ = static_cast<char16_t>(high_bits + unit_base);
    }
}

void unscramble_units(const char16_t* scrambled, size_t length, char16_t* out)
{
    // n + ceil(n / 15) <= length holds for n = floor(15 length / 16), so the
    // group word of the last data unit always lies inside the input.
    const size_t n = unscrambled_length(length);
    const char16_t* group_words = scrambled + n;
    for (size_t first = 0; first < n; first += group_size) {
        const size_t count = n - first < group_size ? n - first : group_size;
        const unsigned high_bits = static_cast<char16_t>(*group_words++ - unit_base);
        for (size_t k = 0; k < count; ++k) {
            const unsigned top = ((high_bits >> k) & 1u) << 15;
            out[first + k] = static_cast<char16_t>(static_cast<char16_t>(scrambled[first + k] - unit_base) | top);
        }
    }
    // Unchain from the end, so each unit's predecessor is still in its chained form.
    for (size_t j = n; j-- > 0;) {
        const char16_t previous = j > 0 ? out[j - 1] : core_chain_seed;
        out[j] = static_cast<char16_t>(swap_bytes(out[j]) ^ previous);
    }
}

bool is_scrambled_text(std::u16string_view text)
{
    for (char16_t unit : text)
        if (unit < 0x4000 || unit > 0xbfff) return false;
    return true;
}

HRESULT scramble(std::u16string_view plain, BSTR* scrambled)
{
    if (!scrambled) return E_INVALIDARG;
    *scrambled = nullptr;
    if (plain.size() > max_bstr_units) return E_OUTOFMEMORY;
    BSTR out = allocate_units(scrambled_length(plain.size()));
    if (!out) return E_OUTOFMEMORY;
    scramble_units(plain.data(), plain.size(), out);
    *scrambled = out;
    return S_OK;
}

HRESULT unscramble(std::u16string_view scrambled, BSTR* plain)
{
    if (!plain) return E_INVALIDARG;
    *plain = nullptr;
    BSTR out = allocate_units(unscrambled_length(scrambled.size()));
    if (!out) return E_OUTOFMEMORY;
    unscramble_units(scrambled.data(), scrambled.size(), out);
    *plain = out;
    return S_OK;
}

HRESULT scramble(const char16_t* plain, BSTR* scrambled)
{
    if (scrambled) *scrambled = nullptr;
    if (!plain || !scrambled) return E_INVALIDARG;
    return scramble(std::u16string_view(plain, counted_length(plain)), scrambled);
}

HRESULT unscramble(const char16_t* scrambled, BSTR* plain)
{
    if (plain) *plain = nullptr;
    if (!scrambled || !plain) return E_INVALIDARG;
    return unscramble(std::u16string_view(scrambled, counted_length(scrambled)), plain);
}
