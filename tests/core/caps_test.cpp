// The cap decision table and the slowed rate text.
#include "core/caps/caps.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace c = core::caps;

TEST(CapsDecide, EveryCombination) {
    using D = c::Decision;
    // capped, same_period, used_up, active -> decision
    const std::tuple<bool, bool, bool, bool, D> cases[] = {
        {false, false, false, false, D::none}, {false, false, false, true, D::none},
        {false, false, true, false, D::none},  {false, false, true, true, D::cap},
        {false, true, true, true, D::cap},      // same_period means nothing while uncapped
        {true, false, true, true, D::lift},     // earlier period: lifted even though used up
        {true, false, true, false, D::lift},    // ... and whatever the status
        {true, false, false, true, D::lift},    {true, true, false, true, D::lift},
        {true, true, false, false, D::lift},    {true, true, true, true, D::none},
        {true, true, true, false, D::none},
    };
    for (const auto& [capped, same, used_up, active, want] : cases)
        EXPECT_EQ(c::decide(capped, same, used_up, active), want)
            << capped << same << used_up << active;
}

TEST(CapsRate, UploadFirstAndNeverZero) {
    EXPECT_EQ(c::rate_text(2, 10), "2M/10M");
    EXPECT_EQ(c::rate_text(0, 10), "1M/10M");  // 0.5 Mbit/s truncates to 0: still a limit
    EXPECT_EQ(c::rate_text(0, 0), "1M/1M");
    EXPECT_EQ(c::rate_text(5000000000LL, 1), "5000000000M/1M");
}
