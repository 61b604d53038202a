// What staff read about requests to routers: the texts for the Error-Cause values a router
// sends, the sentence for one disconnect or speed change, and the summaries over all the live
// sessions that a suspension or a new speed touched.
//
// Every sentence is the plain concatenation of fixed pieces and the texts the caller hands in.
// Texts are UTF-8 bytes that pass through untouched (the binding hands Python's text over with
// lone surrogates kept), so a sentence reads exactly as the host's own string operations would
// have made it. Numbers the caller owns come as Count, already written the host's way.
#pragma once

#include "core/function_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::radius {

// ---------------------------------------------------------------------------------------------
// Error-Cause texts: lower-case clauses without a full stop, in RFC 5176 order.

struct ErrorCauseText {
    std::uint32_t cause;
    const char* text;
};
std::span<const ErrorCauseText> error_cause_texts() noexcept;
const char* error_cause_text(std::uint32_t cause) noexcept;  // nullptr when there is none

// ---------------------------------------------------------------------------------------------
// Outcome pairs

// (ok, text): ok when the action succeeded; text is one or more complete sentences.
struct Said {
    bool ok = false;
    std::string text;
    bool operator==(const Said&) const = default;
};

// The status of an outcome record; any status word other than the first three reads as "other".
enum class Status : std::uint8_t { done, refused, bad_reply, other };

// An outcome record as the sentences read it.
struct Outcome {
    Status status = Status::other;
    bool session_gone = false;          // its cause is 503: the session no longer exists
    std::optional<std::string> reason;  // the Error-Cause text of its cause, when there is one
    std::optional<std::string> detail;  // its detail, when that is present and not empty
};

// One Disconnect-Request. `port` is the dynamic-authorization port staff are told to open.
Said describe(const Outcome& outcome, std::string_view username, std::string_view router, std::string_view port);

// One speed change to `rate`.
Said describe_speed(const Outcome& outcome, std::string_view username, std::string_view router,
                    std::string_view rate);

// A number of sessions the caller counted: its digits as the host writes an integer, and whether
// it equals 0 and 1.
struct Count {
    std::string text;
    bool zero = false;
    bool one = false;
};

// "1 live session", or the number followed by " live sessions" (0 included).
std::string sessions(const Count& n);

// One (ok, text) entry of the per-session results. The text is read only for a failed entry.
struct Entry {
    bool ok = false;
    std::string_view text;  // valid until the next entry is read
};

// Reads the next entry of the results into `entry`; false after the last. The summaries read the
// results only when their sentence depends on them (the changes were applied, someone was
// online), in order, each once.
using NextEntry = FunctionRef<bool(Entry& entry)>;

// After a subscriber was suspended: `count` live sessions were found; `applied` tells whether the
// Organization acts on live sessions at once.
Said suspension_summary(std::string_view username, std::size_t count, bool applied, NextEntry results);

// After a new speed: the results hold one entry per live session acted on; `next_login` more
// sessions only get the speed at their next login; `total` is the two added up.
struct SpeedChange {
    std::string_view headline;  // the complete sentence that opens the summary
    std::string_view rate;
    bool has_rate = false;  // the rate is neither empty nor none
    Count next_login;
    Count total;
    bool applied = false;
};
Said speed_summary(const SpeedChange& change, NextEntry results);

}  // namespace core::radius
