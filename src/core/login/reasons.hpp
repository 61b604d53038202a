// Why FreeRADIUS refused a login, in one plain sentence: the reason it recorded (a reject tag of
// this system or FreeRADIUS's own text, stored with =XX escapes) is decoded, looked up among the
// tags, matched against the known phrases, explained by a directory's bind sub-code, or shown as
// FreeRADIUS said it. Texts are code points.
#pragma once

#include "core/directory/check.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::login {

// The system's reject tags and their explanations, in order.
extern const std::vector<std::pair<std::u32string_view, std::u32string_view>> kCodes;

inline constexpr std::u32string_view kNoReason = U"No reason was recorded.";

// At most six passes, each replacing every "=XX" (two upper-case hexadecimal digits, left to
// right without overlap) by the code point U+00XX; stops early at a pass that changes nothing.
// The result is never longer than the text.
std::u32string decode(std::u32string_view text);

// The host's rules for the phrase matching: its lower-casing and its word characters.
struct TextRules {
    std::function<std::u32string(std::u32string_view)> lower;
    directory::IsWord is_word;
};

// The explanation of a refused attempt whose stored reason is `reason` (none: no reason). A bind
// refusal comes back as its sub-code (`bind_code`, "52e" when none is found), for the caller to
// look up among the directory's sentences; every other outcome is `text`.
struct Explanation {
    std::u32string text;
    std::optional<std::string> bind_code;
};
Explanation explain(std::optional<std::u32string_view> reason, const TextRules& rules);

}  // namespace core::login
