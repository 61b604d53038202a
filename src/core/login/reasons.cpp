/*
 * Explains a recorded refusal by narrowing it down step by step. explain decodes and strips the
 * stored reason, looks for an exact tag, then searches a lower-cased copy for known phrases, and
 * finally quotes the text itself. A directory's bind refusal leaves `text` empty and returns a
 * sub-code instead, so callers must check bind_code.
 */
#include "core/login/reasons.hpp"

#include "core/text/text.hpp"

namespace core::login {
namespace {

// Returns -1 for anything else, lower-case a to f included, so "=3d" is left as it stands while
// "=3D" is decoded.
int upper_hex(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
}

bool contains(std::u32string_view text, std::u32string_view phrase) {
    return text.find(phrase) != std::u32string_view::npos;
}

constexpr std::u32string_view kSaid = U"FreeRADIUS said: ";
constexpr std::size_t kShown = 200, kCut = 197;

}  // namespace

// Tags are compared whole and with their case, before any lower-casing, so they must match the
// recorded text character for character.
const std::vector<std::pair<std::u32string_view, std::u32string_view>> kCodes = {
    {U"quorvane: no password", U"No password was sent. Directory logins need the router to send it with PAP."},
    {U"quorvane: not a subscriber", U"In the directory, but not a subscriber of this Organization."},
    {U"quorvane: not in directory", U"Not found in the directory."},
    {U"quorvane: account suspended", U"The account is suspended."},
    {U"quorvane: account cancelled", U"The account is cancelled."},
    {U"quorvane: allowance used up", U"The allowance is used up, and this plan cuts off until it resets."},
    {U"quorvane: router of another organization", U"Sent through a router of another Organization."},
};

std::u32string decode(std::u32string_view text) {
    std::u32string current(text);
    // Text may have been escaped more than once. "=3D3D41" becomes "=3D41", then "=41", then "A",
    // and the fourth pass finds nothing and stops. The limit bounds the work on deeply nested
    // input.
    for (int pass = 0; pass < 6; ++pass) {
        std::u32string next;
        next.reserve(current.size());
        bool changed = false;
        for (std::size_t i = 0; i < current.size();) {
            int hi, lo;
            // Both digits must lie inside the text, so a trailing "=4" is copied unchanged. `lo`
            // is set only when `hi` was valid, and neither is read otherwise.
            if (current[i] == U'=' && i + 2 < current.size() && (hi = upper_hex(current[i + 1])) >= 0 &&
                (lo = upper_hex(current[i + 2])) >= 0) {
                next.push_back(static_cast<char32_t>(hi * 16 + lo));
                i += 3;
                changed = true;
            } else {
                next.push_back(current[i]);
                ++i;
            }
        }
        if (!changed) break;
        current = std::move(next);
    }
    return current;
}

Explanation explain(std::optional<std::u32string_view> reason, const TextRules& rules) {
    std::u32string decoded = reason ? decode(*reason) : std::u32string();
    std::u32string_view text = core::text::strip(decoded);
    if (text.empty()) return {std::u32string(kNoReason), std::nullopt};
    for (const auto& [tag, explanation] : kCodes)
        if (text == tag) return {std::u32string(explanation), std::nullopt};
    std::u32string low = rules.lower(text);
    // The first phrase found decides, so a text that holds several gets the explanation tested
    // earliest.
    if (contains(low, U"cleartext password does not match")) return {U"The password is not correct.", std::nullopt};
    if (contains(low, U"bind credentials incorrect") || contains(low, U"invalid credentials"))
        return {std::u32string(), directory::ad_subcode(low, rules.is_word).value_or("52e")};
    if (contains(low, U"no auth-type found") || contains(low, U"no \"known good\" password"))
        return {U"Unknown username, or no password is set for it in Quorvane.", std::nullopt};
    if (contains(low, U"can't contact ldap server") || contains(low, U"failed to connect") || contains(low, U"timed out"))
        return {U"The directory could not be reached.", std::nullopt};
    std::u32string out(kSaid);
    // 200 characters are shown whole; 201 are cut to 197 plus three dots, so the quoted part does
    // not exceed 200.
    if (text.size() <= kShown)
        out += text;
    else
        out.append(text.substr(0, kCut)).append(U"...");
    return {out, std::nullopt};
}

}  // namespace core::login
