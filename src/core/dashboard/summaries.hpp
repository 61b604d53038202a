// The dashboard's figures and the wording of its status cards.
//
// Everything here works on plain values that the caller has read off its records: numbers as
// doubles (the figures are shown, not stored), texts as UTF-8, and dates and times as their
// fields, written as they stand (no time zone conversion). Month and weekday names are the
// English three-letter abbreviations. Rounding is to the nearest value with ties to the even
// neighbour, on the double-precision result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::dashboard {

inline constexpr double kGiB = 1073741824.0;
inline constexpr double kMiB = 1048576.0;
inline constexpr double kKiB = 1024.0;

// The nearest whole number, ties to the even one (2.5 -> 2, 3.5 -> 4).
double round_even(double x);

// "Jan".."Dec" for 1..12, "Mon".."Sun" for 0 (Monday)..6.
std::string_view month_abbr(int month);
std::string_view weekday_abbr(int monday_based);

// The fields of a date and time, as they stand.
struct Moment {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};

// "5 Mar 2024": the day without a leading zero, the month abbreviation and the year.
std::string day_text(const Moment& m);
// "%H:%M on %d %b" and "%d %b %H:%M" (two-digit day, hour and minute).
std::string time_on_day(const Moment& m);
std::string day_and_time(const Moment& m);

// Pixel heights of the week chart's bars; an entry of 0 stands for an empty figure.
std::vector<long long> bar_heights(const std::vector<double>& values, long long max_px);
// A value's share of the largest one in percent, at least 2; 0 when either is 0.
long long share_percent(double value, double top);
// "1.2 GB", "3 MB", "2 KB" or "0 MB" (binary units).
std::string format_bytes(double n);
// "0" or "%.1f" of the count in GB.
std::string gb_label(double n);

// "1 day" / "%d days", and the title of a certificate that ends within the warning window.
std::string days_text(long long n);
std::string expires_title(long long left);

struct Card {
    std::string level, title, detail, command;  // an empty command is none
};

inline constexpr std::string_view kSetup = "bash /opt/quorvane/scripts/https-setup.sh";
inline constexpr long long kHttpsWarnDays = 21;

// What the HTTPS card needs of the status text, read by the caller: each value as it stands
// (std::nullopt when the key is missing), the end of validity and the last renewal check
// parsed (nullopt when missing or unparsable), whether the end lies at or before now and the
// whole days left until then.
struct HttpsFacts {
    std::string setup = std::string(kSetup);  // the set-up script's command line
    long long warn_days = kHttpsWarnDays;
    bool has_status = false;
    std::optional<std::string> mode, names, source, result, detail, issuer;
    std::optional<Moment> until, when;
    bool expired = false;
    long long left = 0;
};
Card https_card(const HttpsFacts& f);

// The directory card: `state`, `headline`, `detail` and `when` of the directory status record
// (empty when missing); `server` and `security` of the directory settings.
struct DirectoryFacts {
    bool uses_ldap = false;
    bool has_status = false;
    std::string state, headline, detail, when, server, security;
};
Card directory_card(const DirectoryFacts& f);

// The RADIUS card. `usable`: the status file had an `install` mapping and a numeric
// `generated_at`; `when` is that time written with time_on_day() in local time.
struct RadiusFacts {
    bool usable = false;
    bool ok = false;
    std::string when, message;
};
Card radius_card(const RadiusFacts& f);

// The routers card. `quiet` are the routers without a session in the last `hours` hours, in the
// order they are to be named, each with the time of its last session (nullopt: never).
struct QuietRouter {
    std::string name;
    std::optional<Moment> last;
};
Card routers_card(std::size_t routers, const std::vector<QuietRouter>& quiet, long long hours);

// Who is online: "Nobody right now", "<name>, on <router>" for one session, else the sorted
// distinct names ("alice and bob", "alice, bob and carol") or "%d subscribers".
std::string online_summary_one(std::string_view username, std::string_view router);
std::string online_summary_many(std::vector<std::string> usernames);
inline constexpr std::string_view kNobodyOnline = "Nobody right now";

}  // namespace core::dashboard
