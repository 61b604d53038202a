// The login check page's own texts and small rules: the local password comparison, the reset
// day of a cap, and the user name as it goes into the check's log line.
#pragma once

#include <string>
#include <string_view>

namespace core::login {

inline constexpr std::string_view kNoDirectorySettings =
    "This Organization uses a directory, but no directory settings are saved.";
inline constexpr std::string_view kNoLocalPassword = "No password is set for this subscriber in Quorvane.";
inline constexpr std::string_view kPasswordCorrect = "The password is correct.";
inline constexpr std::string_view kPasswordWrong = "The password is not correct.";
inline constexpr std::string_view kLogLine = "Login check for %s requested by %s%s: %s";

// Whether two byte strings are equal, in time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

// "%d %b" of a date without the day's leading zero: "5 May", "15 Jun" (English month names).
std::string reset_day(int day, int month);

// The text with every control character (C0, DEL, C1) and the line and paragraph separators
// written as an escape (\n, \r, \t, \xNN, \uNNNN), so that logged outside text stays on its line;
// other text is unchanged.
std::u32string log_safe(std::u32string_view text);

}  // namespace core::login
