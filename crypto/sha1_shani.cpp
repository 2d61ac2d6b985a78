// The SHA-1 engine on the x86-64 SHA instructions (SHA-NI with SSE4.1).
// This file alone is compiled with -msha -msse4.1 and is entered only after
// the processor was seen to have them; it therefore includes no header with
// inline code that another file could end up sharing.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/sha1_engine.h"

namespace {

// Four rounds, group g of 20, with the message schedule for later groups
// carried along in m[0..3] (the register holding words 4g..4g+3 is m[g % 4]).
template <int g>
__attribute__((always_inline)) inline void rounds4(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                   __m128i* m)
{
    __m128i& current = (g % 2 == 0) ? e0 : e1;
    __m128i& next = (g % 2 == 0) ? e1 : e0;
    if constexpr (g == 0)
        current = _mm_add_epi32(current, m[0]);
    else
        current = _mm_sha1nexte_epu32(current, m[g % 4]);
    next = abcd;
    if constexpr (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
    abcd = _mm_sha1rnds4_epu32(abcd, current, g / 5);
    if constexpr (g >= 1 && g <= 16) m[(g - 1) % 4] = _mm_sha1msg1_epu32(m[(g - 1) % 4], m[g % 4]);
    if constexpr (g >= 2 && g <= 17) m[(g - 2) % 4] = _mm_xor_si128(m[(g - 2) % 4], m[g % 4]);
}

// One chain's working registers. abcd holds A in its top lane down to D;
// e holds E in its top lane and zeros below.
struct chain {
    __m128i abcd;
    __m128i e;
    __m128i e0;
    __m128i e1;
    __m128i save_abcd;
    __m128i save_e;
    __m128i m[4];
};

__attribute__((always_inline)) inline void begin(chain& c)
{
    c.save_abcd = c.abcd;
    c.save_e = c.e;
    c.e0 = c.e;
    c.e1 = _mm_setzero_si128();
}

__attribute__((always_inline)) inline void end(chain& c)
{
    c.e = _mm_sha1nexte_epu32(c.e0, c.save_e);
    c.abcd = _mm_add_epi32(c.abcd, c.save_abcd);
}

template <int g, int n>
__attribute__((always_inline)) inline void steps(chain* c)
{
    for (int k = 0; k < n; ++k) rounds4<g>(c[k].abcd, c[k].e0, c[k].e1, c[k].m);
    if constexpr (g < 19) steps<g + 1, n>(c);
}

// The 20 groups of one or two chains, interleaved group by group so that the
// second chain fills the latency of the first.
template <int n>
__attribute__((always_inline)) inline void compress(chain* c)
{
    for (int k = 0; k < n; ++k) begin(c[k]);
    steps<0, n>(c);
    for (int k = 0; k < n; ++k) end(c[k]);
}

void hardware_compress_blocks(uint32_t state[5], const uint8_t* blocks, size_t count)
{
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    chain c[1];
    c[0].abcd = _mm_set_epi32(int(state[0]), int(state[1]), int(state[2]), int(state[3]));
    c[0].e = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        for (int i = 0; i < 4; ++i)
            c[0].m[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), reverse);
        compress<1>(c);
    }
    state[0] = uint32_t(_mm_extract_epi32(c[0].abcd, 3));
    state[1] = uint32_t(_mm_extract_epi32(c[0].abcd, 2));
    state[2] = uint32_t(_mm_extract_epi32(c[0].abcd, 1));
    state[3] = uint32_t(_mm_extract_epi32(c[0].abcd, 0));
    state[4] = uint32_t(_mm_extract_epi32(c[0].e, 3));
}

// The HMAC block over a 20-byte value held as (abcd, e): the value, the 0x80
// byte, zeros and the bit length.
__attribute__((always_inline)) inline void load_hmac_block(chain& c, __m128i abcd, __m128i e,
                                                           __m128i tail, __m128i length)
{
    c.m[0] = abcd;
    c.m[1] = _mm_or_si128(e, tail);
    c.m[2] = _mm_setzero_si128();
    c.m[3] = length;
}

template <int n>
void run_chains(const uint32_t inner[5], const uint32_t outer[5], uint32_t (*u)[5], uint32_t (*t)[5],
                uint32_t rounds)
{
    const __m128i inner_abcd = _mm_set_epi32(int(inner[0]), int(inner[1]), int(inner[2]), int(inner[3]));
    const __m128i inner_e = _mm_set_epi32(int(inner[4]), 0, 0, 0);
    const __m128i outer_abcd = _mm_set_epi32(int(outer[0]), int(outer[1]), int(outer[2]), int(outer[3]));
    const __m128i outer_e = _mm_set_epi32(int(outer[4]), 0, 0, 0);
    const __m128i tail = _mm_set_epi32(0, int(sha1_hmac_tail_word), 0, 0);
    const __m128i length = _mm_set_epi32(0, 0, 0, int(sha1_hmac_bit_length));

    __m128i u_abcd[n], u_e[n], t_abcd[n], t_e[n];
    for (int k = 0; k < n; ++k) {
        u_abcd[k] = _mm_set_epi32(int(u[k][0]), int(u[k][1]), int(u[k][2]), int(u[k][3]));
        u_e[k] = _mm_set_epi32(int(u[k][4]), 0, 0, 0);
        t_abcd[k] = _mm_set_epi32(int(t[k][0]), int(t[k][1]), int(t[k][2]), int(t[k][3]));
        t_e[k] = _mm_set_epi32(int(t[k][4]), 0, 0, 0);
    }
    chain c[n];
    for (uint32_t r = 0; r < rounds; ++r) {
        for (int k = 0; k < n; ++k) {
            load_hmac_block(c[k], u_abcd[k], u_e[k], tail, length);
            c[k].abcd = inner_abcd;
            c[k].e = inner_e;
        }
        compress<n>(c);
        for (int k = 0; k < n; ++k) {
            load_hmac_block(c[k], c[k].abcd, c[k].e, tail, length);
            c[k].abcd = outer_abcd;
            c[k].e = outer_e;
        }
        compress<n>(c);
        for (int k = 0; k < n; ++k) {
            u_abcd[k] = c[k].abcd;
            u_e[k] = c[k].e;
            t_abcd[k] = _mm_xor_si128(t_abcd[k], u_abcd[k]);
            t_e[k] = _mm_xor_si128(t_e[k], u_e[k]);
        }
    }
    for (int k = 0; k < n; ++k) {
        u[k][0] = uint32_t(_mm_extract_epi32(u_abcd[k], 3));
        u[k][1] = uint32_t(_mm_extract_epi32(u_abcd[k], 2));
        u[k][2] = uint32_t(_mm_extract_epi32(u_abcd[k], 1));
        u[k][3] = uint32_t(_mm_extract_epi32(u_abcd[k], 0));
        u[k][4] = uint32_t(_mm_extract_epi32(u_e[k], 3));
        t[k][0] = uint32_t(_mm_extract_epi32(t_abcd[k], 3));
        t[k][1] = uint32_t(_mm_extract_epi32(t_abcd[k], 2));
        t[k][2] = uint32_t(_mm_extract_epi32(t_abcd[k], 1));
        t[k][3] = uint32_t(_mm_extract_epi32(t_abcd[k], 0));
        t[k][4] = uint32_t(_mm_extract_epi32(t_e[k], 3));
    }
}

// The chains' intermediate HMAC values live in vector registers and in
// whatever the compiler spilled to the stack. Afterwards the stack the
// chains used is overwritten and the vector registers are cleared.
__attribute__((noinline)) void burn_stack()
{
    volatile uint8_t area[4096];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

void clear_vector_registers()
{
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

__attribute__((noinline)) void run_all_chains(const uint32_t inner[5], const uint32_t outer[5],
                                              uint32_t (*u)[5], uint32_t (*t)[5], size_t chains,
                                              uint32_t rounds)
{
    if (chains == 2)
        run_chains<2>(inner, outer, u, t, rounds);
    else
        for (size_t k = 0; k < chains; ++k) run_chains<1>(inner, outer, u + k, t + k, rounds);
}

void hardware_pbkdf2_chains(const uint32_t inner[5], const uint32_t outer[5], uint32_t (*u)[5],
                            uint32_t (*t)[5], size_t chains, uint32_t rounds)
{
    run_all_chains(inner, outer, u, t, chains, rounds);
    burn_stack();
    clear_vector_registers();
}

constexpr sha1_engine_ops hardware_ops = {hardware_compress_blocks, hardware_pbkdf2_chains};

}  // namespace

const sha1_engine_ops* sha1_hardware_ops() { return &hardware_ops; }
