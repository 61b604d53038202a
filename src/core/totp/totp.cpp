#include "core/totp/totp.hpp"

#include "core/vouchers/vouchers.hpp"

// SHA1_Transform is the one-block entry of OpenSSL's SHA-1 (with its CPU-specific code); the
// EVP interface has no way to resume from a saved HMAC pad state without allocating.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace core::totp {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 0-31 for a base32 character (upper or lower case), -1 otherwise.
constexpr std::array<std::int8_t, 256> kBase32Value = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kBase32.size(); ++i) {
        auto c = static_cast<unsigned char>(kBase32[i]);
        t[c] = static_cast<std::int8_t>(i);
        if (c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<std::int8_t>(i);
    }
    return t;
}();

}  // namespace

Base32Error base32_decode(std::string_view secret, std::vector<std::uint8_t>& out) {
    out.clear();
    // The fill brings the length to a multiple of 8, so the decoder's own length test always
    // passes; what counts is how many "=" end the filled text.
    const std::size_t fill = (8 - secret.size() % 8) % 8;
    std::size_t body = secret.size();
    while (body > 0 && secret[body - 1] == '=') --body;
    const std::size_t pads = fill + (secret.size() - body);
    for (std::size_t i = 0; i < body; ++i)
        if (kBase32Value[static_cast<unsigned char>(secret[i])] < 0) return Base32Error::non_base32;
    // RFC 4648 allows these pad counts only: 0, 6, 4, 3 or 1 "=" after 8, 2, 4, 5 or 7 characters.
    if (pads != 0 && pads != 1 && pads != 3 && pads != 4 && pads != 6) return Base32Error::padding;

    out.reserve(body * 5 / 8 + 1);
    std::uint64_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        acc = (acc << 5) | static_cast<std::uint64_t>(kBase32Value[static_cast<unsigned char>(secret[i])]);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The bits left over (fewer than 8) belong to no byte: the decoder drops them too, whatever
    // their value.
    return Base32Error::none;
}

std::string base32_encode(Bytes data) {
    std::string out;
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint64_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32[(acc >> bits) & 31]);
        }
    }
    if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
    return out;
}

// ---- HMAC-SHA-1 ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kSha1Block = 64;

void compress(std::uint32_t (&h)[5], const std::uint8_t* block) {
    SHA_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.h0 = h[0], ctx.h1 = h[1], ctx.h2 = h[2], ctx.h3 = h[3], ctx.h4 = h[4];
    SHA1_Transform(&ctx, block);
    h[0] = ctx.h0, h[1] = ctx.h1, h[2] = ctx.h2, h[3] = ctx.h3, h[4] = ctx.h4;
}

constexpr std::uint32_t kSha1Init[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// The digest of one block already hashed (the pad) followed by a short message: the message,
// the 0x80 marker and the bit length (pad block included) fit in one more block.
void finish_short(const std::uint32_t (&start)[5], const std::uint8_t* msg, std::size_t len,
                  std::uint8_t* digest) {
    std::uint8_t block[kSha1Block] = {};
    std::memcpy(block, msg, len);
    block[len] = 0x80;
    const std::uint64_t bit_length = (kSha1Block + len) * 8;
    for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
    std::uint32_t h[5] = {start[0], start[1], start[2], start[3], start[4]};
    compress(h, block);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
}

}  // namespace

HmacSha1::HmacSha1(Bytes key) {
    std::uint8_t k[kSha1Block] = {};
    if (key.size() > kSha1Block) {
        SHA1(key.data(), key.size(), k);
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t pad[kSha1Block];
    std::copy(std::begin(kSha1Init), std::end(kSha1Init), inner_.h);
    std::copy(std::begin(kSha1Init), std::end(kSha1Init), outer_.h);
    for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x36;
    compress(inner_.h, pad);
    for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x5c;
    compress(outer_.h, pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
}

std::array<std::uint8_t, kSha1Digest> HmacSha1::digest(Bytes message) const {
    std::array<std::uint8_t, kSha1Digest> inner{}, out{};
    if (message.size() <= kSha1Block - 9) {
        finish_short(inner_.h, message.data(), message.size(), inner.data());
    } else {
        // Long messages are not needed for codes; hash them the ordinary way from the pad state.
        SHA_CTX ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.h0 = inner_.h[0], ctx.h1 = inner_.h[1], ctx.h2 = inner_.h[2], ctx.h3 = inner_.h[3],
        ctx.h4 = inner_.h[4];
        ctx.Nl = kSha1Block * 8;
        SHA1_Update(&ctx, message.data(), message.size());
        SHA1_Final(inner.data(), &ctx);
    }
    finish_short(outer_.h, inner.data(), inner.size(), out.data());
    return out;
}

std::string hmac_sha256_hex(Bytes key, Bytes message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL reads a null key pointer as "no key given", not as an empty key.
    static const unsigned char kNoKey = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), message.data(),
             message.size(), md, &len) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- HOTP ---------------------------------------------------------------------------------

std::uint32_t hotp_value(const HmacSha1& key, std::uint64_t counter) {
    std::uint8_t msg[8];
    for (int i = 0; i < 8; ++i) msg[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    const auto d = key.digest(Bytes(msg, sizeof msg));
    const unsigned off = d[kSha1Digest - 1] & 0x0F;
    return ((std::uint32_t{d[off]} << 24) | (std::uint32_t{d[off + 1]} << 16) | (std::uint32_t{d[off + 2]} << 8) |
            std::uint32_t{d[off + 3]}) &
           0x7FFFFFFFu;
}

std::string code_text(std::uint32_t value, std::size_t digits) {
    if (digits == 0) return "0";
    if (digits < 10) {
        std::uint32_t mod = 1;
        for (std::size_t i = 0; i < digits; ++i) mod *= 10;
        value %= mod;
    }
    char buf[10];
    std::size_t n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string out;
    out.reserve(std::max(digits, n));
    if (digits > n) out.append(digits - n, '0');
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

std::optional<std::uint64_t> counter_at(double t, double step) {
    if (step == 0 || !std::isfinite(t) || !std::isfinite(step)) return std::nullopt;
    // As CPython's float floor division: fmod is exact, so t - mod is a multiple of step up to
    // rounding; the remainder takes the sign of the divisor; the quotient is snapped to the
    // nearest whole number.
    double mod = std::fmod(t, step);
    double div = (t - mod) / step;
    if (mod != 0) {
        if ((step < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, t / step);
    }
    if (!(floordiv >= 0) || floordiv >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(floordiv);
}

// ---- enrolment URI ------------------------------------------------------------------------

void percent_encode(std::string_view utf8, Encoding how, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-' || c == '~' || (c == '/' && how == Encoding::label);
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && how == Encoding::query) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// ---- random -------------------------------------------------------------------------------

std::vector<std::uint8_t> random_bytes(std::size_t length) {
    std::vector<std::uint8_t> out(length);
    // RAND_bytes takes an int; draw large requests in chunks.
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = std::min<std::size_t>(length - done, 1u << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
            throw std::runtime_error("the secure random source failed");
        done += n;
    }
    return out;
}

std::vector<std::string> recovery_codes(std::size_t count) {
    std::vector<std::string> codes;
    std::unordered_set<std::string> seen;
    while (codes.size() < count) {
        const std::string draw = vouchers::random_symbols(kRecoveryAlphabet, 10);
        std::string code = draw.substr(0, 5) + "-" + draw.substr(5);
        if (seen.insert(code).second) codes.push_back(std::move(code));
    }
    return codes;
}

}  // namespace core::totp
