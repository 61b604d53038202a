// MD5 (RFC 1321) for the packet signatures: a streaming digest, and a block compression that
// runs two digests over the same 64-byte block at once.
//
// Signing a request is a chain of MD5 blocks in which each digest waits for the last one (the
// Request Authenticator covers the Message-Authenticator, which is an HMAC). MD5 is bound by
// the latency of its step chain, not by the width of the CPU, so two independent digests
// interleaved step by step cost little more than one. The Message-Authenticator's inner hash
// and the Request Authenticator read the same packet bytes up to the Message-Authenticator's
// value; compress2() hashes those blocks for both in one pass.
//
// Internal to core::radius; plain C++ with no library behind it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core::radius::md5 {

inline constexpr std::size_t kBlock = 64;
inline constexpr std::size_t kDigest = 16;

namespace detail {

inline constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The message word each of the 64 steps reads.
constexpr int word(int step) {
    return step < 16 ? step : step < 32 ? (5 * step + 1) % 16 : step < 48 ? (3 * step + 5) % 16 : (7 * step) % 16;
}

inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Little-endian words; on a little-endian host these are single moves.
inline std::uint32_t load_le(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The round functions, arranged so that the least work waits for `b`, the word the previous
// step produced: c and d are known a step earlier. G's two terms never share a bit, so + can
// stand for | and fold into the sum.
#define CORE_MD5_F(a, b, c, d, m, k, s) a = rotl(a + ((m) + (k)) + (((c ^ d) & b) ^ d), s) + b
#define CORE_MD5_G(a, b, c, d, m, k, s) a = rotl(a + ((m) + (k)) + (c & ~d) + (b & d), s) + b
#define CORE_MD5_H(a, b, c, d, m, k, s) a = rotl(a + ((m) + (k)) + ((c ^ d) ^ b), s) + b
#define CORE_MD5_I(a, b, c, d, m, k, s) a = rotl(a + ((m) + (k)) + ((b | ~d) ^ c), s) + b

// The state words in the order step i sees them (they rotate by one each step).
#define CORE_MD5_ORDER_0(v) v##a, v##b, v##c, v##d
#define CORE_MD5_ORDER_1(v) v##d, v##a, v##b, v##c
#define CORE_MD5_ORDER_2(v) v##c, v##d, v##a, v##b
#define CORE_MD5_ORDER_3(v) v##b, v##c, v##d, v##a
#define CORE_MD5_APPLY(f, args) f args
#define CORE_MD5_ONE(f, i, r, s, v) CORE_MD5_APPLY(CORE_MD5_##f, (CORE_MD5_ORDER_##r(v), w[word(i)], kK[i], s));

// All 64 steps: STEP(round function, step, rotation of the state words, shift).
#define CORE_MD5_STEPS(STEP)                                                                          \
    STEP(F, 0, 0, 7) STEP(F, 1, 1, 12) STEP(F, 2, 2, 17) STEP(F, 3, 3, 22)                            \
    STEP(F, 4, 0, 7) STEP(F, 5, 1, 12) STEP(F, 6, 2, 17) STEP(F, 7, 3, 22)                            \
    STEP(F, 8, 0, 7) STEP(F, 9, 1, 12) STEP(F, 10, 2, 17) STEP(F, 11, 3, 22)                          \
    STEP(F, 12, 0, 7) STEP(F, 13, 1, 12) STEP(F, 14, 2, 17) STEP(F, 15, 3, 22)                        \
    STEP(G, 16, 0, 5) STEP(G, 17, 1, 9) STEP(G, 18, 2, 14) STEP(G, 19, 3, 20)                         \
    STEP(G, 20, 0, 5) STEP(G, 21, 1, 9) STEP(G, 22, 2, 14) STEP(G, 23, 3, 20)                         \
    STEP(G, 24, 0, 5) STEP(G, 25, 1, 9) STEP(G, 26, 2, 14) STEP(G, 27, 3, 20)                         \
    STEP(G, 28, 0, 5) STEP(G, 29, 1, 9) STEP(G, 30, 2, 14) STEP(G, 31, 3, 20)                         \
    STEP(H, 32, 0, 4) STEP(H, 33, 1, 11) STEP(H, 34, 2, 16) STEP(H, 35, 3, 23)                        \
    STEP(H, 36, 0, 4) STEP(H, 37, 1, 11) STEP(H, 38, 2, 16) STEP(H, 39, 3, 23)                        \
    STEP(H, 40, 0, 4) STEP(H, 41, 1, 11) STEP(H, 42, 2, 16) STEP(H, 43, 3, 23)                        \
    STEP(H, 44, 0, 4) STEP(H, 45, 1, 11) STEP(H, 46, 2, 16) STEP(H, 47, 3, 23)                        \
    STEP(I, 48, 0, 6) STEP(I, 49, 1, 10) STEP(I, 50, 2, 15) STEP(I, 51, 3, 21)                        \
    STEP(I, 52, 0, 6) STEP(I, 53, 1, 10) STEP(I, 54, 2, 15) STEP(I, 55, 3, 21)                        \
    STEP(I, 56, 0, 6) STEP(I, 57, 1, 10) STEP(I, 58, 2, 15) STEP(I, 59, 3, 21)                        \
    STEP(I, 60, 0, 6) STEP(I, 61, 1, 10) STEP(I, 62, 2, 15) STEP(I, 63, 3, 21)

#define CORE_MD5_STEP1(f, i, r, s) CORE_MD5_ONE(f, i, r, s, p)
#define CORE_MD5_STEP2(f, i, r, s) CORE_MD5_ONE(f, i, r, s, p) CORE_MD5_ONE(f, i, r, s, q)

}  // namespace detail

// Chaining value: the four state words.
struct State {
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

namespace detail {
// A block's result added into the chaining value.
[[gnu::always_inline]] inline void add(State& st, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) noexcept {
    st.h[0] += a;
    st.h[1] += b;
    st.h[2] += c;
    st.h[3] += d;
}
}  // namespace detail

// One block, given as its 16 message words, into one state. Always inlined: compress() and the
// callers that build their words in place keep the steps in their own frame.
[[gnu::always_inline]] inline void compress_words(State& st, const std::uint32_t* w) noexcept {
    using namespace detail;
    std::uint32_t pa = st.h[0], pb = st.h[1], pc = st.h[2], pd = st.h[3];
    CORE_MD5_STEPS(CORE_MD5_STEP1)
    add(st, pa, pb, pc, pd);
}

// One block into one state.
inline void compress(State& st, const std::uint8_t* block) noexcept {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = detail::load_le(block + 4 * i);
    compress_words(st, w);
}

// The same block into two states, their steps interleaved.
inline void compress2(State& one, State& two, const std::uint8_t* block) noexcept {
    using namespace detail;
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_le(block + 4 * i);
    std::uint32_t pa = one.h[0], pb = one.h[1], pc = one.h[2], pd = one.h[3];
    std::uint32_t qa = two.h[0], qb = two.h[1], qc = two.h[2], qd = two.h[3];
    CORE_MD5_STEPS(CORE_MD5_STEP2)
    add(one, pa, pb, pc, pd);
    add(two, qa, qb, qc, qd);
}

#undef CORE_MD5_F
#undef CORE_MD5_G
#undef CORE_MD5_H
#undef CORE_MD5_I
#undef CORE_MD5_ORDER_0
#undef CORE_MD5_ORDER_1
#undef CORE_MD5_ORDER_2
#undef CORE_MD5_ORDER_3
#undef CORE_MD5_APPLY
#undef CORE_MD5_ONE
#undef CORE_MD5_STEPS
#undef CORE_MD5_STEP1
#undef CORE_MD5_STEP2

// Writes a state out as the 16 digest bytes.
inline void store(const State& st, std::uint8_t out[kDigest]) noexcept {
    for (int i = 0; i < 4; ++i) detail::store_le(out + 4 * i, st.h[i]);
}

// A running digest. `state` and `length` may be set directly to resume from a known chaining
// value (the HMAC pads) or after blocks hashed with compress2; `length` counts the bytes
// hashed so far and must then be a multiple of 64.
struct Digest {
    State state;
    std::uint64_t length = 0;
    std::uint8_t buffer[kBlock];
    std::size_t fill = 0;  // bytes waiting in `buffer`

    void update(const std::uint8_t* p, std::size_t n) noexcept {
        length += n;
        if (fill) {
            std::size_t take = kBlock - fill < n ? kBlock - fill : n;
            std::memcpy(buffer + fill, p, take);
            fill += take;
            p += take;
            n -= take;
            if (fill < kBlock) return;
            compress(state, buffer);
            fill = 0;
        }
        for (; n >= kBlock; p += kBlock, n -= kBlock) compress(state, p);
        if (n) {
            std::memcpy(buffer, p, n);
            fill = n;
        }
    }

    // Pads, and writes the 16-byte digest.
    void finish(std::uint8_t out[kDigest]) noexcept {
        const std::uint64_t bits = length * 8;
        buffer[fill++] = 0x80;
        if (fill > kBlock - 8) {
            std::memset(buffer + fill, 0, kBlock - fill);
            compress(state, buffer);
            fill = 0;
        }
        std::memset(buffer + fill, 0, kBlock - 8 - fill);
        detail::store_le(buffer + kBlock - 8, static_cast<std::uint32_t>(bits));
        detail::store_le(buffer + kBlock - 4, static_cast<std::uint32_t>(bits >> 32));
        compress(state, buffer);
        store(state, out);
    }
};

}  // namespace core::radius::md5
