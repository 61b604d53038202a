/*
 * Checks that a text is a real calendar date by testing its shape, then its digits, then the day
 * against the month's length.
 */
#include "core/sessions/filters.hpp"

namespace core::sessions {

namespace {
bool digits(std::string_view s, int& out) {
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

bool is_iso_date(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    int y = 0, m = 0, d = 0;
    if (!digits(t.substr(0, 4), y) || !digits(t.substr(5, 2), m) || !digits(t.substr(8, 2), d)) return false;
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains its day in leap years: 2000 and 2024 allow the 29th, 1900 and 2023 do not.
    int last = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    return d <= last;
}

}  // namespace core::sessions
