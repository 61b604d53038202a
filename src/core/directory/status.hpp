// Where an Organization's directory login stands, from the directory status file that the
// directory configuration command writes after each apply and this node's reload marker: the
// rows of the status record (state, headline, detail) and the local time of a report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::directory {

inline constexpr int kStallSeconds = 120;

// The directory status file where the setting LDAP_STATUS_FILE does not move it: written by the
// directory configuration command, read by the directory status.
inline constexpr const char* kStatusFile = "/var/lib/quorvane/ldap-status.json";

// The facts of one reading, as the caller found them in the two files.
struct StatusFacts {
    double now = 0;
    std::optional<double> marker;  // the reload marker's modification time
    std::optional<double> report;  // the report's generated_at, when usable (see report_time)
    bool unreadable = false;       // a status file is there but cannot be read as a report
    enum class Entry { none, not_object, object } entry = Entry::none;  // the Organization's entry
    bool entry_ok = false;            // its `ok` is true-like
    bool kept_previous = false;       // its `kept_previous` is true-like
    std::optional<std::string> message;  // the text form of its `message`; none when missing
    bool install_failed = false;      // `install` is an object whose `ok` is exactly false
    std::string install_message;      // the text form of that `message` ("" when missing)
};

struct StatusRow {
    std::string_view state;
    std::string_view headline;
    std::string detail;
    bool has_when = false;  // the record's `when` is the local time of the report
};

StatusRow status_row(const StatusFacts& f);

// `ts` in the process's local time as "%H:%M:%S on %d %b" with English month names; none when
// it is not finite or beyond what the local-time conversion takes (the report then counts as
// missing). Seconds are counted down to the whole second, as the host's own conversion does.
std::optional<std::string> local_when(double ts);

}  // namespace core::directory
