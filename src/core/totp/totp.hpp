// One-time codes for staff sign-in: RFC 4648 base32 as Python's decoder reads it, HMAC-SHA-1
// and HMAC-SHA-256, HOTP (RFC 4226) values and their codes, a constant-time comparison, the
// percent-encodings of the enrolment URI, and recovery-code drawing.
//
// Everything here works on bytes. The callers turn text into bytes (a secret must be ASCII, a
// label or a key UTF-8) and keep the interpreter's own rules for Unicode white space, digits
// and case; those are not repeated here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::totp {

using Bytes = std::span<const std::uint8_t>;

// ---- base32 -------------------------------------------------------------------------------

enum class Base32Error {
    none,
    non_base32,  // a character outside A-Z, 2-7 (after upper-casing), or an "=" before the end
    padding,     // a length that leaves 1, 3 or 6 characters over modulo 8, or too many "="
};

// Decodes a secret the way `base64.b32decode(secret + "=" * fill, casefold=True)` does, fill
// being what brings the length to a multiple of 8. `secret` must be ASCII (the caller refuses
// anything else first, as the interpreter does). Lower-case letters are upper-cased; nothing
// else is mapped (no 0 to O, no 1 to I or L). On an error `out` is left empty. The error of
// the first bad character is reported before a padding error, in the decoder's order.
Base32Error base32_decode(std::string_view secret, std::vector<std::uint8_t>& out);

// RFC 4648 base32 in upper case, without the trailing "=" padding.
std::string base32_encode(Bytes data);

// ---- HMAC ---------------------------------------------------------------------------------

inline constexpr std::size_t kSha1Digest = 20;

// HMAC-SHA-1 under one key, with the key's inner and outer blocks hashed once, so that each
// further message costs two block compressions (for messages of up to 55 bytes).
class HmacSha1 {
public:
    explicit HmacSha1(Bytes key);
    std::array<std::uint8_t, kSha1Digest> digest(Bytes message) const;

private:
    struct State {
        std::uint32_t h[5];
    };
    State inner_{}, outer_{};
};

// Lower-case hexadecimal HMAC-SHA-256 (64 characters).
std::string hmac_sha256_hex(Bytes key, Bytes message);

// Equal length and equal bytes, in a time that depends only on the lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// ---- HOTP ---------------------------------------------------------------------------------

// The 31-bit HOTP value of a counter: HMAC-SHA-1 of the counter as 8 big-endian bytes,
// dynamically truncated.
std::uint32_t hotp_value(const HmacSha1& key, std::uint64_t counter);

// A code of `digits` characters: value mod 10^digits in decimal, left-filled with "0". The value
// is below 2^31, so from 10 digits on the code is the whole value zero-filled; with 0 digits it
// is "0" (nothing to fill, and value mod 1 is 0).
std::string code_text(std::uint32_t value, std::size_t digits);

// The counter int(t // step) for a float time and a float step, with the interpreter's float
// floor division (its remainder correction and rounding of the quotient), so the result is
// exactly Python's. std::nullopt when step is 0 or the quotient is not a whole number in
// [0, 2^64): the caller then lets Python's own arithmetic raise the error.
std::optional<std::uint64_t> counter_at(double t, double step);

// ---- enrolment URI ------------------------------------------------------------------------

// Percent-encoding with upper-case hex. ASCII letters, digits and "_.-~" always stay; "/" stays
// in a label; in a query a space becomes "+" and "/" is encoded.
enum class Encoding { label, query };
void percent_encode(std::string_view utf8, Encoding how, std::string& out);

// ---- recovery codes -----------------------------------------------------------------------

// The lower-case letters without i, l and o, then the digits 2 to 9.
inline constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// `count` distinct codes "xxxxx-xxxxx", each character drawn uniformly and independently from
// kRecoveryAlphabet through the secure random source, in the order drawn (a repeat is drawn
// again). Throws std::runtime_error when the random source fails.
std::vector<std::string> recovery_codes(std::size_t count);

// `length` bytes from the secure random source. Throws std::runtime_error when it fails.
std::vector<std::uint8_t> random_bytes(std::size_t length);

}  // namespace core::totp
