/*
 * Checks attribute names, attribute values and usernames, and reports what is wrong with them as
 * enum values. Each check only reads its input and returns the first problem it meets, so the
 * order of the tests decides which refusal is seen when several apply. Separate functions then
 * turn a problem into a sentence for people or a short fixed code for programs. No state is kept
 * between calls, and the helpers in the unnamed namespace serve the checks alone.
 */
#include "core/radius/values.hpp"

namespace core::radius {

namespace {

// Works on bytes, not characters: the cast to unsigned char keeps bytes of 0x80 and above from
// comparing as negative where char is signed. Tab and newline count as control characters too.
bool has_control(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// The size test keeps a lone quote from matching itself as both ends. The two ends must be the
// same character, so "abc' does not count as quoted.
bool quoted(std::string_view s) noexcept {
    return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

// Digits only, and at most kMaxInteger (leading zeros are read as decimal and allowed).
bool whole_number(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    // With leading zeros gone, more than ten digits cannot fit the limit. Stopping here also
    // bounds the sum below: ten digits reach at most 9999999999, which a 64-bit integer holds
    // without overflow. For example, 00042 becomes 42, and 000 becomes 0.
    if (s.size() > 10) return false;
    std::uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    return n <= kMaxInteger;
}

bool hex_prefix(std::string_view s) noexcept {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

}  // namespace

std::optional<ValueKind> value_kind(std::string_view name) noexcept {
    if (name == "text") return ValueKind::text;
    if (name == "integer") return ValueKind::integer;
    if (name == "octets") return ValueKind::octets;
    return std::nullopt;
}

// A back-quote at the front is enough for refusal, with or without a closing one. An empty name
// yields none.
ValueProblem name_problem(std::string_view name) noexcept {
    if (!name.empty() && name.front() == '`') return ValueProblem::back_quote;
    if (has_control(name)) return ValueProblem::control_character;
    return ValueProblem::none;
}

UsernameProblem username_problem(std::string_view name) noexcept {
    for (char c : name)
        if (kUsernameCharacters.find(c) == std::string_view::npos) return UsernameProblem::character;
    if (name.find("..") != std::string_view::npos || (!name.empty() && name.back() == '.'))
        return UsernameProblem::dots;
    std::size_t at = name.find('@');
    if (at == std::string_view::npos) return UsernameProblem::none;
    // Starts after the first @, so a second one shows up inside the domain. When @ is the last
    // character, the domain is empty and is refused below.
    std::string_view domain = name.substr(at + 1);
    // One "@", then a domain that holds a dot and does not begin with one (it cannot end with
    // one, see above): each dot then has a character on either side.
    if (domain.find('@') != std::string_view::npos || domain.empty() || domain.front() == '.' ||
        domain.find('.') == std::string_view::npos)
        return UsernameProblem::realm;
    return UsernameProblem::none;
}

std::string_view username_message(UsernameProblem problem) noexcept {
    switch (problem) {
        case UsernameProblem::none: return "";
        case UsernameProblem::character:
            return "A username may use only letters (A-Z, a-z), digits (0-9) and the characters . - _ @ : - no "
                   "spaces, slashes, accents or other characters - so that routers can log in with it and the "
                   "API can reach it.";
        case UsernameProblem::dots:
            return "A username may not end with a dot or hold two dots in a row: RADIUS refuses such a login.";
        case UsernameProblem::realm:
            return "A username may hold one @ only, followed by a domain with a dot in it (such as "
                   "amy@example.net): RADIUS refuses other logins with an @.";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new problem has no case here.
    return "";
}

std::string_view username_code(UsernameProblem problem) noexcept {
    switch (problem) {
        case UsernameProblem::none: return "";
        case UsernameProblem::character: return "username_character";
        case UsernameProblem::dots: return "username_dots";
        case UsernameProblem::realm: return "username_realm";
    }
    return "";
}

// Tests common to all kinds come first, then the one for the kind, then the length.
ValueProblem value_problem(ValueKind kind, std::string_view value, std::size_t max_bytes) noexcept {
    if (!value.empty() && value.front() == '`') return ValueProblem::back_quote;
    if (quoted(value)) return ValueProblem::quoted;
    if (has_control(value)) return ValueProblem::control_character;
    switch (kind) {
        case ValueKind::integer:
            // An empty value fails here, while empty text or octets pass their own tests.
            if (!whole_number(value)) return ValueProblem::not_integer;
            break;
        case ValueKind::text:
            if (value.find('\\') != std::string_view::npos) return ValueProblem::backslash;
            break;
        case ValueKind::octets:
            if (hex_prefix(value)) return ValueProblem::hex_octets;
            break;
    }
    // The limit counts bytes, so a two-byte UTF-8 character uses two. A value of exactly max_bytes
    // passes.
    if (value.size() > max_bytes) return ValueProblem::too_long;
    return ValueProblem::none;
}

// max_bytes matters only for too_long; pass the limit given to value_problem so that the text
// names the one applied.
std::string message(ValueProblem problem, std::size_t max_bytes) {
    switch (problem) {
        case ValueProblem::none: return "";
        case ValueProblem::back_quote: return "Values wrapped in back-quotes are not allowed.";
        case ValueProblem::quoted: return "Values wrapped in quotes are not allowed.";
        case ValueProblem::control_character: return "Control characters are not allowed.";
        case ValueProblem::not_integer: return "Enter a whole number from 0 to 4294967295.";
        case ValueProblem::backslash: return "Backslashes are not allowed.";
        case ValueProblem::hex_octets: return "Values beginning with 0x are not allowed.";
        case ValueProblem::too_long:
            return "Values longer than " + std::to_string(max_bytes) + " bytes are not allowed.";
    }
    return "";
}

std::string_view code(ValueProblem problem) noexcept {
    switch (problem) {
        case ValueProblem::none: return "";
        case ValueProblem::back_quote: return "backquote";
        case ValueProblem::quoted: return "quoted";
        case ValueProblem::control_character: return "control_character";
        case ValueProblem::not_integer: return "not_integer";
        case ValueProblem::backslash: return "backslash";
        case ValueProblem::hex_octets: return "hex_octets";
        case ValueProblem::too_long: return "too_long";
    }
    return "";
}

}  // namespace core::radius
