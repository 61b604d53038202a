/*
 * Draws uniform random indexes and symbol strings from OpenSSL, and checks the characters of a
 * code prefix. Both random functions check their range, then pass a byte buffer of their own to
 * below(), so no buffered bytes outlive a call. The prefix check uses no randomness.
 */
#include "core/vouchers/vouchers.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace core::vouchers {

namespace {

// Bytes are drawn in blocks; a byte at or above the largest multiple of n is thrown away so
// that `byte % n` is uniform.
class RandomBytes {
public:
    std::uint8_t next() {
        if (pos_ == buf_.size()) {
            if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1)
                throw std::runtime_error("the secure random source failed");
            pos_ = 0;
        }
        return buf_[pos_++];
    }

private:
    std::array<std::uint8_t, 64> buf_{};
    // Starting at the end makes the first next() fill the buffer.
    std::size_t pos_ = buf_.size();
};

std::size_t below(RandomBytes& src, std::size_t n) {
    // For n = 31, limit is 256 - 8 = 248, so bytes 248 to 255 are redrawn.
    const unsigned limit = 256u - 256u % static_cast<unsigned>(n);
    for (;;) {
        unsigned b = src.next();
        if (b < limit) return b % n;
    }
}

}  // namespace

std::size_t random_below(std::size_t n) {
    // Above 256, limit in below() would be 0 and its loop would never end.
    if (n == 0 || n > 256) throw std::invalid_argument("random_below needs 1 <= n <= 256");
    RandomBytes src;
    return below(src, n);
}

std::string random_symbols(std::string_view alphabet, std::size_t length) {
    if (alphabet.empty() || alphabet.size() > 256)
        throw std::invalid_argument("the alphabet must hold 1 to 256 symbols");
    std::string out;
    out.reserve(length);
    RandomBytes src;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[below(src, alphabet.size())]);
    return out;
}

namespace {
bool letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

PrefixProblem prefix_problem(std::string_view prefix) noexcept {
    // The whole prefix is scanned first, so "-a b" gives bad_character, not bad_first_character.
    for (char c : prefix)
        if (!letter_or_digit(c) && c != '-' && c != '_') return PrefixProblem::bad_character;
    if (!prefix.empty() && !letter_or_digit(prefix.front())) return PrefixProblem::bad_first_character;
    return PrefixProblem::none;
}

}  // namespace core::vouchers
