// IPv6 prefixes as 128-bit numbers: reading the text form, writing the canonical (RFC 5952) form,
// overlap tests, and the arithmetic of a delegation pool (a base prefix cut into equal subnets).
//
// Reading follows the platform's IPv6 network parser rule for rule for the plain form (hex groups
// with at most one "::", an optional "/" and decimal length), so that a text read here means the
// same network there. Two forms are left to the platform instead of being guessed at: an embedded
// IPv4 tail ("::ffff:1.2.3.4") and a zone index ("fe80::%eth0"); read() answers `unsure` for them.
// Pure C++: no Python, no allocation except the bit map and taken ranges of FreeSearch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::ipv6 {

using u128 = unsigned __int128;

inline constexpr int kBits = 128;

// The netmask of a prefix length 0..128 as a number (length 0 gives 0).
constexpr u128 mask(int length) noexcept {
    return length <= 0 ? u128(0) : (~u128(0)) << (kBits - length);
}

struct Network {
    u128 address = 0;  // as written; host bits may be set until cleared
    int length = kBits;

    constexpr bool host_bits_set() const noexcept { return (address & ~mask(length)) != 0; }
    constexpr Network cleared() const noexcept { return {address & mask(length), length}; }
    constexpr u128 first() const noexcept { return address & mask(length); }
    constexpr u128 last() const noexcept { return address | ~mask(length); }
    friend constexpr bool operator==(const Network&, const Network&) = default;
};

// Networks overlap when they share an address, i.e. one contains the other.
constexpr bool overlaps(const Network& a, const Network& b) noexcept {
    int shorter = a.length < b.length ? a.length : b.length;
    return ((a.address ^ b.address) & mask(shorter)) == 0;
}

enum class Outcome {
    ok,       // read; `network` holds it, host bits as written
    refused,  // the platform's parser refuses this text too
    unsure,   // a form this reader leaves to the platform (IPv4 tail, zone index)
};

struct Reading {
    Outcome outcome = Outcome::refused;
    Network network;
    bool has_length = false;  // a "/" was present
};

// Reads "address" or "address/length" exactly as given (no white space is removed). A text
// without "/" reads as a /128. Host bits are kept: the caller decides strict or lenient.
Reading read(std::string_view text) noexcept;

// The same reader without its one-pass path for the common written forms: slower, and the same
// answer for every text (the tests hold the two together).
Reading read_full(std::string_view text) noexcept;

// Canonical text: lower-case hex groups without leading zeros, the first longest run of two or
// more zero groups as "::", then "/" and the length. `out` needs kMaxText bytes; returns the size.
inline constexpr std::size_t kMaxText = 39 + 4;
std::size_t format(const Network& n, char* out) noexcept;
std::string format(const Network& n);

// ---------------------------------------------------------------------------------------------
// Delegation pools

// Whether a pool with a base prefix of `base_length` can delegate prefixes of `length`: longer
// than the base, and at most 128.
constexpr bool delegation_fits(int base_length, long long length) noexcept {
    return length > base_length && length <= kBits;
}

// The refusal of a length that does not fit, for the base prefix length given:
// "delegation length must be longer than the pool prefix (/40) and at most 128".
std::string length_refusal(int base_length);

// The lowest-addressed subnet of length `length` of `base` that overlaps none of the taken
// networks, or nothing when every subnet is covered, found while the taken networks are handed
// over one at a time: take() each, then lowest_free() once. A pool that is not valid (see
// delegation_fits) has no free subnet. Taken networks are read leniently (host bits ignored);
// ones outside the base block nothing.
//
// `expected` is about how many networks will be taken. With k taken networks of one subnet
// each, one of the first k + 1 subnets is free: a taken network that is one of those subnets
// only sets a bit, and the answer is the first clear bit. Wider networks, and ones further in,
// are kept as ranges of subnet numbers, sorted by their start and jumped past, so the cost is
// O(k) for the common pool and O(k log k) at worst, never a walk over the subnets one by one.
class FreeSearch {
public:
    FreeSearch(const Network& base, int length, std::size_t expected);
    void take(const Network& taken) {
        if (narrow_ && taken.length >= length_) return take_one(taken.address);
        take_range(taken);
    }
    // Reads `text` as read() does and takes its network (host bits ignored); false, taking
    // nothing, when read() does not answer ok.
    bool take_text(std::string_view text);
    std::optional<u128> lowest_free();

private:
    template <class Index>
    struct Span {
        Index lo, hi;  // first and last subnet number, inclusive
    };
    // A network within one subnet (the common case): the subnet's number is the address's bits
    // between the base's length and the delegation length.
    void take_one(u128 address) {
        if (((address ^ first_) & base_mask_) != 0) return;  // outside the pool
        const auto number = static_cast<std::uint64_t>(address >> shift_) & last_;
        if (number < bits_) {
            bitmap_[number >> 6] |= std::uint64_t(1) << (number & 63);
        } else {
            far_.push_back({number, number});
        }
    }
    void take_range(const Network& taken);

    bool valid_;
    bool narrow_;  // a valid pool of at most 2^64 subnets: 64-bit subnet numbers, the bit map
    int length_;
    int shift_;
    u128 first_, last_address_, base_mask_;
    std::uint64_t last_ = 0;  // the last subnet's number
    std::uint64_t bits_ = 0;  // subnets 0 .. bits_ - 1 have bits
    std::vector<std::uint64_t> bitmap_;
    std::vector<Span<std::uint64_t>> ranges_;  // wider than one subnet
    std::vector<Span<std::uint64_t>> far_;     // one subnet, past the bits
    std::vector<Span<u128>> wide_;             // every range, in a pool of more than 2^64 subnets
};

// The same in one call, for a list of taken networks.
std::optional<u128> next_free(const Network& base, int length, std::span<const Network> taken);

}  // namespace core::ipv6
