// The sessions page's filter rules.
#include "core/sessions/filters.hpp"

#include <gtest/gtest.h>

#include <tuple>

TEST(SessionFilters, IsoDates) {
    // 2000 is a leap year because 400 divides it, and 1900 is not, as only 100 does. Full-width
    // digits are refused, so a digit here means ASCII 0 to 9.
    const std::tuple<const char*, bool> cases[] = {
        {"2024-02-29", true},  {"2023-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
        {"2024-13-01", false}, {"2024-04-31", false}, {"0000-01-01", false}, {"9999-12-31", true},
        {"2024-1-01", false},  {"20240101", false},   {"2024-W01-1", false}, {" 2024-01-01", false},
        {"2024-01-01\n", false}, {"abc", false},      {"", false},           {"２０２４-01-01", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(core::sessions::is_iso_date(text), ok) << text;
    // A negative duration is shown as 0.
    EXPECT_EQ(core::sessions::closed_session_seconds(-5), 0);
    EXPECT_EQ(core::sessions::closed_session_seconds(5400), 5400);
}
