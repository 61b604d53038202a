// The rules a subscriber's new portal password must meet, their texts, and the keyed mark of a
// stored password (HMAC-SHA-256) by which the portal notices a password changed elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace core::portal {

inline constexpr int kMinLength = 8;
inline constexpr int kMaxLength = 64;

inline constexpr std::string_view kCurrentWrong = "Your current password is not correct.";
inline constexpr std::string_view kCurrentMissing = "Please enter your current password.";
inline constexpr std::string_view kNewMissing = "Please choose a new password.";
inline constexpr std::string_view kTooShort = "Your new password needs at least %d characters.";
inline constexpr std::string_view kTooLong = "Your new password can have at most %d characters.";
inline constexpr std::string_view kBadCharacters =
    "Please use only letters, numbers, spaces and ordinary keyboard symbols (no accented letters or emoji).";
inline constexpr std::string_view kEdgeSpaces = "Please remove the space at the start or end of your new password.";
inline constexpr std::string_view kSameAsUsername = "Your new password must be different from your username.";
inline constexpr std::string_view kSameAsCurrent = "Your new password must be different from your current one.";
inline constexpr std::string_view kAgainMissing = "Please type your new password a second time.";
inline constexpr std::string_view kNoMatch = "The two new passwords are not the same. Please type them again.";
inline constexpr std::string_view kChanged =
    "Your password has been changed. Use the new one next time you connect. If you're connected now, you'll stay "
    "connected.";
inline constexpr std::string_view kDirectory =
    "Your password is managed by your organisation. Change it the usual way there.";
inline constexpr std::string_view kNotSet = "No password is set up for your account yet. Please contact your provider.";

inline constexpr std::string_view kRules[] = {
    "At least %d characters.",
    "Letters, numbers, spaces and the symbols on an ordinary keyboard - no accented letters or emoji.",
    "No space at the start or the end.",
    "Different from your current password and from your username.",
};

// "%d" of a text filled in with n.
std::string with_number(std::string_view text, int n);

// The message of the first rule the new password breaks, or the empty text. Texts are code points; `username`
// arrives already lower-cased by the caller's own rules (the new password, which must be ASCII by
// the time it is compared, is lower-cased here).
std::string new_password_problem(std::u32string_view current, std::u32string_view new_password,
                                 std::u32string_view username_lower);

// The label every mark is made with: 21 ASCII characters.
inline constexpr std::string_view kMarkLabel = "quorvane-portal-mark:";
static_assert(kMarkLabel.size() == 21);

// HMAC-SHA-256 of label + id + "|" + password under `secret` (all UTF-8), as 64 lower-case hex digits.
std::string mark(std::string_view secret, std::string_view subscriber_id, std::string_view stored_password);

}  // namespace core::portal
