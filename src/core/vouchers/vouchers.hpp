// Prepaid voucher rules that need no Python: the code alphabet, secure random code symbols and
// the order of the state rules (activate, then expire before use-up).
//
// The comparisons themselves (times, byte counts against a limit) stay with the caller, which
// does them with the host's own number and time semantics; `decide` only fixes which test is
// asked, in which order, and which tests are never asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::vouchers {

// Upper-case letters without I, L and O, then the digits 2 to 9: nothing a person misreads.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kDefaultLength = 8;
// Data limits are decimal megabytes.
inline constexpr std::int64_t kBytesPerMb = 1000000;

// A uniformly distributed number in [0, n) from OpenSSL's secure random source (rejection
// sampling, so no symbol is favoured). n must be between 1 and 256. Throws std::runtime_error
// when the random source fails.
std::size_t random_below(std::size_t n);

// `length` symbols of `alphabet` (1 to 256 characters), each chosen uniformly at random from the
// secure source. Throws std::invalid_argument for an unusable alphabet, std::runtime_error when
// the random source fails.
std::string random_symbols(std::string_view alphabet, std::size_t length);
inline std::string random_symbols(std::size_t length = kDefaultLength) {
    return random_symbols(kAlphabet, length);
}

// What is wrong with a code prefix (already stripped of white space): a character other than an
// ASCII letter, digit, hyphen or underscore (the prefix becomes part of login names), or a first
// character that is not a letter or digit (every code of the batch would begin with it, and a
// spreadsheet reads a cell beginning with "-" as a formula). The empty prefix is fine.
enum class PrefixProblem { none, bad_character, bad_first_character };
PrefixProblem prefix_problem(std::string_view prefix) noexcept;

enum class State { unused, active, other };
enum class Action { none, activate, expire, use_up };

// The transition rule of a voucher. `has_first` tells whether its code has had a session;
// `expired()` whether it has an expiry time that has come; `over_data()` whether it has a data
// limit that is reached. An unused voucher is only activated (never expired or used up in the
// same step); final states never move; expiry is asked before data, and the data test is not
// asked at all when the voucher has expired.
template <class Expired, class OverData>
Action decide(State state, bool has_first, Expired&& expired, OverData&& over_data) {
    switch (state) {
        case State::unused:
            return has_first ? Action::activate : Action::none;
        case State::active:
            if (expired()) return Action::expire;
            if (over_data()) return Action::use_up;
            return Action::none;
        case State::other:
            break;
    }
    return Action::none;
}

}  // namespace core::vouchers
