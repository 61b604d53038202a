// The filters of the sessions page that are read before they reach the query.
#pragma once

#include <string_view>

namespace core::sessions {

// Whether the text is a calendar date written YYYY-MM-DD: four, two and two ASCII digits joined
// by hyphens, naming a day that exists (year 1 to 9999, leap years counted). Nothing else passes:
// no blanks, no other separators, no week or ordinal dates.
bool is_iso_date(std::string_view text);

// The session time of a close: the whole seconds from start to stop, never below 0 (the clocks
// of the machines that wrote the start and the one that closes may disagree).
constexpr long long closed_session_seconds(long long elapsed) { return elapsed < 0 ? 0 : elapsed; }

}  // namespace core::sessions
