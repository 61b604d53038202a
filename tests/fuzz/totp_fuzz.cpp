// Feeds arbitrary bytes to the secret decoding and the code check.
//
// The first byte picks a code length and a counter offset; the rest is split into a secret and a
// typed code. Besides not crashing: a decoded key has the length the secret's characters carry,
// the precomputed HMAC agrees with OpenSSL's one-shot HMAC, a code has the asked length and only
// digits, and a code always equals itself and never a code of another length.
#include "core/totp/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace t = core::totp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const std::size_t split = 1 + data[1] % (size - 1);
    const std::string_view secret(reinterpret_cast<const char*>(data + 1), split - 1);
    const std::string_view typed(reinterpret_cast<const char*>(data + split), size - split);

    std::vector<std::uint8_t> key;
    const t::Base32Error e = t::base32_decode(secret, key);
    if (e != t::Base32Error::none) {
        if (!key.empty()) __builtin_trap();
        return 0;
    }
    std::size_t body = secret.size();
    while (body > 0 && secret[body - 1] == '=') --body;
    if (key.size() != body * 5 / 8) __builtin_trap();

    const t::HmacSha1 hmac(key);
    std::uint64_t counter = 0;
    std::memcpy(&counter, data + 1, std::min<std::size_t>(8, size - 1));
    counter += control;
    std::uint8_t message[8];
    for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    static const unsigned char kNoKey = 0;
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), message, sizeof message,
         expected, &len);
    const auto digest = hmac.digest(t::Bytes(message, sizeof message));
    if (len != digest.size() || std::memcmp(expected, digest.data(), len) != 0) __builtin_trap();

    const std::size_t digits = control % 13;
    const std::string code = t::code_text(t::hotp_value(hmac, counter), digits);
    if (code.size() != std::max<std::size_t>(digits, 1)) __builtin_trap();
    for (char c : code)
        if (c < '0' || c > '9') __builtin_trap();
    if (!t::equal_constant_time(code, code)) __builtin_trap();
    if (t::equal_constant_time(code, code + "0")) __builtin_trap();
    (void)t::equal_constant_time(code, typed);

    std::string label, query;
    t::percent_encode(typed, t::Encoding::label, label);
    t::percent_encode(typed, t::Encoding::query, query);
    for (char c : query)
        if (c == ' ' || c == '/' || c == ':' || static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    return 0;
}
