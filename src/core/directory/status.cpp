/*
 * Turns the facts of one reading into the single status row to show, and formats a report's time.
 * status_row is a ladder in which the first matching case wins: no usable report, a report older
 * than the reload marker, no entry for the organization, then the entry's own result. It reads no
 * clock or file, since the current time and both timestamps arrive in StatusFacts. Rows that give
 * a recorded result set has_when; the caller gets the time text from local_when separately.
 */
#include "core/directory/status.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace core::directory {
namespace {

// The state and headline are stored as views, so they must be literals or otherwise outlive the
// row; the detail is owned.
StatusRow row(std::string_view state, std::string_view headline, std::string detail, bool has_when = false) {
    return {state, headline, std::move(detail), has_when};
}

StatusRow applying() {
    return row("applying", "Applying your settings...", "This usually takes under a minute. This page refreshes by itself.");
}

}  // namespace

StatusRow status_row(const StatusFacts& f) {
    // With a marker at 1000, a reading at 1119 is fresh and one at 1120 is not. A marker later
    // than the current time also counts as fresh.
    bool fresh = f.marker && f.now - *f.marker < kStallSeconds;
    if (!f.report) {
        if (fresh) return applying();
        // Not "not applied yet": the server did report, and what it wrote cannot be read (a file
        // cut short, a disk error). Nobody can tell from here whether the settings are in force.
        if (f.unreadable)
            return row("stalled", "The RADIUS server's last report cannot be read",
                       "The directory status file on this server is damaged, so it is not known whether your settings "
                       "are in force. Ask whoever runs the server to check it; the next apply writes it again.");
        return row("none", "Not applied yet",
                   "Your settings are saved, but the RADIUS server has not reported applying them.");
    }
    // The comparison is strict, so a report with the same time as the marker counts as the answer
    // to it. Without this case, the result of an earlier apply would be shown for the new
    // settings.
    if (f.marker && *f.marker > *f.report) {
        if (fresh) return applying();
        return row("stalled", "Could not confirm your settings were applied",
                   "They were saved more than two minutes ago and the RADIUS server has not reported back. Ask "
                   "whoever runs the server to check it.");
    }
    if (f.entry != StatusFacts::Entry::object)
        return row("none", "No result recorded yet", "The RADIUS server has not reported a result for your organization.");
    if (f.entry_ok) {
        // A good directory test is not enough for "active": the configuration must also have been
        // installed. This flag is consulted only when the entry is ok.
        if (f.install_failed)
            return row("install_failed", "Your settings were NOT applied",
                       f.install_message + " The RADIUS server is still using its previous configuration.", true);
        return row("active", "Active", "Connected to your directory. Your subscribers are checked against it.", true);
    }
    std::string message = f.message ? *f.message : "The directory test failed.";
    if (f.kept_previous)
        return row("failed_kept", "Your new settings were NOT applied", message + " Your previous settings are still in force.",
                   true);
    return row("failed_not_in_force", "LDAP is NOT active",
               message + " Until this is fixed, logins through your routers use local passwords only, so people who "
                         "exist only in your directory cannot log in.",
               true);
}

std::optional<std::string> local_when(double ts) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // NaN would slip through the range test below, because both of its comparisons are false for
    // it, and converting it to an integer is undefined.
    if (!std::isfinite(ts)) return std::nullopt;
    // Rounding goes down, not towards zero: -0.5 becomes -1, the last second before the epoch.
    double whole = std::floor(ts);
    // Only what time_t holds (2^63 is exact in a double).
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    auto t = static_cast<std::time_t>(whole);
    std::tm tm{};
    // The conversion fails when the year does not fit, and the month test keeps the index inside
    // kMonths.
    if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d on %02d %s", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  kMonths[tm.tm_mon]);
    return std::string(buf);
}

}  // namespace core::directory
