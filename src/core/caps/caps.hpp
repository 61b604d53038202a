// The allowance cap rules that do not depend on how the numbers arrive: whether to cap or lift,
// and the slowed rate text sent to routers.
//
// The comparisons of usage against an allowance stay with the caller, which compares the host's
// own number objects (exact decimals, arbitrary-size integers); it hands the results in here.
#pragma once

#include <cstdint>
#include <string>

namespace core::caps {

// An allowance in GB counts 1,000,000,000 bytes; an allowance in hours counts 3,600 seconds.
inline constexpr std::int64_t kBytesPerGb = 1000000000;
inline constexpr double kSecondsPerHour = 3600.0;

enum class Decision { none, cap, lift };

// `capped`: the subscriber carries a cap; `same_period`: that cap was applied in the current
// billing period; `used_up`: at least one allowance is used up now; `active`: the subscriber may
// be capped. A cap from an earlier period, or one whose reason has gone, is lifted whatever the
// subscriber's status; only an active subscriber is capped.
constexpr Decision decide(bool capped, bool same_period, bool used_up, bool active) noexcept {
    if (capped) return (!same_period || !used_up) ? Decision::lift : Decision::none;
    return (active && used_up) ? Decision::cap : Decision::none;
}

// A slowed speed as the router gets it: a positive speed, truncated to whole Mbit/s, is at least
// 1, because 0 in a rate-limit attribute means no limit at all.
constexpr std::int64_t router_speed(std::int64_t truncated) noexcept { return truncated < 1 ? 1 : truncated; }

// "<up>M/<down>M", upload first, each speed through router_speed().
std::string rate_text(std::int64_t up, std::int64_t down);

}  // namespace core::caps
