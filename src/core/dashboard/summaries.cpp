/*
 * Turns figures and facts that the caller has already gathered into short texts, bar heights and
 * status cards, keeping no state between calls. Small helpers feed the larger functions:
 * whole-number rounding goes through round_even(), month names through month_abbr(), and cards
 * through make(). A card function tests its conditions from top to bottom and returns at the first
 * that fits, so the order of the tests decides which message wins.
 */
#include "core/dashboard/summaries.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>

namespace core::dashboard {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Pads to two digits, so 5 gives "05"; a longer number is written in full, and the buffer holds
// any 32-bit int with its sign.
std::string two(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

std::string fixed1(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string str(long long n) { return std::to_string(n); }

Card make(std::string_view level, std::string title, std::string detail, std::string command = {}) {
    return Card{std::string(level), std::move(title), std::move(detail), std::move(command)};
}


// Returns a reference to one of its arguments. A fallback made from a literal lives only until the
// end of the calling expression, so callers must copy or append the result at once.
const std::string& or_text(const std::optional<std::string>& v, const std::string& fallback) {
    return v && !v->empty() ? *v : fallback;
}

}  // namespace

double round_even(double x) {
    // nearbyint follows the rounding mode, which is to-nearest-even unless a caller changed it.
    const int mode = std::fegetround();
    if (mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    double r = std::nearbyint(x);
    // Puts the caller's mode back, so the switch does not leak into other floating-point work on
    // this thread.
    if (mode != FE_TONEAREST) std::fesetround(mode);
    return r;
}

std::string_view month_abbr(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }
std::string_view weekday_abbr(int monday_based) {
    return monday_based >= 0 && monday_based <= 6 ? kWeekdays[monday_based] : "???";
}

std::string day_text(const Moment& m) {
    return std::to_string(m.day) + " " + std::string(month_abbr(m.month)) + " " + std::to_string(m.year);
}

std::string time_on_day(const Moment& m) {
    return two(m.hour) + ":" + two(m.minute) + " on " + two(m.day) + " " + std::string(month_abbr(m.month));
}

std::string day_and_time(const Moment& m) {
    return two(m.day) + " " + std::string(month_abbr(m.month)) + " " + two(m.hour) + ":" + two(m.minute);
}

// Scales the values so that the largest gets max_px. With max_px 100, the values 0, 1 and 200 give
// 0, 3 and 100: 1 scales to 0.5, rounds to 0 and is raised to 3, so a small figure stays visible
// and differs from an empty one.
std::vector<long long> bar_heights(const std::vector<double>& values, long long max_px) {
    std::vector<long long> out(values.size(), 0);
    if (values.empty()) return out;
    const double top = *std::max_element(values.begin(), values.end());
    // Keeps the division below away from a zero or negative top. The negated form also catches
    // NaN, for which every ordering comparison is false.
    if (!(top > 0)) return out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!(v > 0)) continue;
        const double h = round_even(v / top * static_cast<double>(max_px));
        out[i] = std::max(3LL, static_cast<long long>(h));
    }
    return out;
}

// The zero test comes first because it also prevents a division by zero. A value of 1 against a
// top of 1000 is 0.1 percent, rounds to 0 and is raised to 2; 1 against 3 gives 33.
long long share_percent(double value, double top) {
    if (top == 0 || value == 0) return 0;
    return std::max(2LL, static_cast<long long>(round_even(value / top * 100)));
}

// The unit is chosen before rounding, so one byte less than a GiB reads "1024 MB", not "1.0 GB". A
// tie goes to the even number: 2.5 MiB reads "2 MB". Anything under 1 KiB reads "0 MB".
std::string format_bytes(double n) {
    if (n >= kGiB) return fixed1(n / kGiB) + " GB";
    if (n >= kMiB) return str(static_cast<long long>(round_even(n / kMiB))) + " MB";
    if (n >= kKiB) return str(static_cast<long long>(round_even(n / kKiB))) + " KB";
    return "0 MB";
}

// Only an exact zero gives "0"; a small count above it gives "0.0".
std::string gb_label(double n) { return n == 0 ? std::string("0") : fixed1(n / kGiB); }

std::string days_text(long long n) { return n == 1 ? std::string("1 day") : str(n) + " days"; }

std::string expires_title(long long left) {
    if (left < 1) return "Certificate expires today";
    return "Certificate expires in " + days_text(left);
}

// Tests run from missing facts to expiry, then self-signed, failed renewal, the warning window and
// finally the good state. Moving one changes which card a certificate in two of these states gets.
Card https_card(const HttpsFacts& f) {
    // Joins the script's command line and its arguments as they stand, which is why each argument
    // text begins with a blank.
    auto setup = [&](std::string_view rest) { return f.setup + std::string(rest); };
    const std::string status_command = setup(" status");
    if (!f.has_status) return make("info", "Secure address", "No status yet. On the server, run:", status_command);
    if (!f.mode || (*f.mode != "certificate" && *f.mode != "self-signed"))
        return make("warn", "No secure address (https)",
                    "The customer portal needs one - it refuses plain http. To set one up, on the server:",
                    setup(" letsencrypt --name <name> --email <email> --agree-tos"));
    std::string name;
    // Takes the first of the blank-separated names. Without a blank, find() gives npos and
    // substr() keeps the whole text; an empty result falls back to "this server".
    if (f.names) name = f.names->substr(0, f.names->find(' '));
    if (name.empty()) name = "this server";
    // Settles a missing end date here, because the code below dereferences f.until.
    if (!f.until)
        return make("info", "Secure address: " + name, "Its dates are not known. On the server, run:", status_command);
    const bool lets_encrypt = f.source && *f.source == "letsencrypt";
    const std::string renew = setup(" renew --force");
    const std::string install = setup(" install --cert <file> --chain <CA file>");
    const std::string until = day_text(*f.until);
    // Comes before the self-signed test, so an expired self-signed certificate gets the "bad"
    // card, with the install command.
    if (f.expired)
        return make("bad", "The secure address's certificate has expired",
                    "It expired on " + until +
                        ": browsers warn everyone, and customers cannot use the portal. On the server:",
                    lets_encrypt ? renew : install);
    if (*f.mode == "self-signed")
        return make("warn", "Secure address: " + name + " (self-signed)",
                    "For a lab only: every browser warns, so customers should not be sent here. Valid until " + until +
                        ".");
    // Comes before the warning window, so a failed renewal is reported even with many days left. A
    // failed result from any other source is passed over.
    if (lets_encrypt && f.result && *f.result == "failed") {
        std::string detail = "The last check";
        if (f.when)
            detail += " (" + day_text(*f.when) + " " + two(f.when->hour) + ":" + two(f.when->minute) + " UTC)";
        detail += " failed: " + or_text(f.detail, "no details") + ". The current certificate works until " + until +
                  " (" + days_text(f.left) +
                  "). Details: journalctl -u quorvane-certrenew. To try again, on the server:";
        return make("warn", "Certificate renewal failed", detail, renew);
    }
    const std::string issuer = or_text(f.issuer, "your authority");
    // The limit itself counts as inside the window: with warn_days at 21, 21 days left warns and
    // 22 does not.
    if (f.left <= f.warn_days) {
        if (lets_encrypt)
            return make("warn", expires_title(f.left),
                        "It should have renewed automatically by now. Details: journalctl -u quorvane-certrenew. To "
                        "renew now, on the server:",
                        renew);
        return make("warn", expires_title(f.left),
                    "Valid until " + until + ", from " + issuer + ". When your authority has renewed it, on the server:",
                    install);
    }
    if (lets_encrypt)
        return make("ok", "Secure address: " + name,
                    "Valid until " + until + "; renews automatically with Let's Encrypt.");
    return make("ok", "Secure address: " + name, "Valid until " + until + ", from " + issuer + ". Renew it before then.");
}

Card directory_card(const DirectoryFacts& f) {
    if (!f.uses_ldap)
        return make("info", "Passwords are checked by Quorvane",
                    "Your subscribers log in with passwords stored here. You can switch to your own directory on the "
                    "Authentication page.");
    if (!f.has_status) return make("info", "Directory login", "No status yet.");
    // Stays empty for an unknown security value, and the sentence below then leaves out the
    // connection wording.
    std::string how;
    if (f.security == "ldaps")
        how = "over LDAPS (encrypted)";
    else if (f.security == "starttls")
        how = "over StartTLS (encrypted)";
    else if (f.security == "none")
        how = "without encryption";
    std::string where;
    if (!f.server.empty())
        where = "Passwords are checked against " + f.server + (how.empty() ? "" : " " + how) + ".";
    else
        where = "Passwords are checked against your directory.";
    if (f.state == "active") {
        std::string detail = where;
        if (!f.when.empty()) detail += " Last checked " + f.when + ".";
        return make("ok", "Directory login is working", detail);
    }
    if (f.state == "applying") return make("info", "Applying your directory settings", f.detail);
    if (f.state == "none") return make("info", "Directory settings not applied yet", f.detail);
    // Any state not matched above, an empty one included, ends as a problem card; the headline
    // replaces the general title when there is one.
    return make("bad", f.headline.empty() ? std::string("Directory login has a problem") : f.headline, f.detail);
}

// Without a usable status the other fields are not read, so `ok` and `when` matter only past this
// first test.
Card radius_card(const RadiusFacts& f) {
    if (!f.usable) return make("info", "RADIUS server", "No changes have been applied yet.");
    if (f.ok)
        return make("ok", "Your latest changes are in use",
                    "Applied at " + f.when + "; the RADIUS server restarted normally.");
    const std::string message = f.message.empty() ? std::string("No details.") : f.message;
    return make("bad", "The last change could not be applied",
                "At " + f.when + ": " + message + " The previous working settings are still in use.");
}

Card routers_card(std::size_t routers, const std::vector<QuietRouter>& quiet, long long hours) {
    if (routers == 0)
        return make("info", "No routers yet", "Add the routers your subscribers connect through on the Routers page.");
    if (quiet.empty()) {
        std::string who = routers == 1 ? std::string("Your router") : "All " + std::to_string(routers) + " routers";
        return make("ok", "All routers are sending sessions",
                    who + " sent a session in the last " + str(hours) + " hours.");
    }
    std::string title = quiet.size() == 1 ? std::string("1 router has") : std::to_string(quiet.size()) + " routers have";
    title += " sent no sessions for " + str(hours) + " hours";
    std::string detail;
    // Names at most three routers in the order given and counts the rest. Five quiet ones read
    // like "a (never), b (last 05 Mar 14:30), c (never) and 2 more".
    for (std::size_t i = 0; i < quiet.size() && i < 3; ++i) {
        if (i) detail += ", ";
        const QuietRouter& r = quiet[i];
        detail += r.name + " (" + (r.last ? "last " + day_and_time(*r.last) : std::string("never")) + ")";
    }
    if (quiet.size() > 3) detail += " and " + std::to_string(quiet.size() - 3) + " more";
    detail += ". It may be switched off, or not sending accounting.";
    return make("warn", title, detail);
}

std::string online_summary_one(std::string_view username, std::string_view router) {
    return std::string(username) + ", on " + std::string(router);
}

// Needs at least one name, because the last one is read at the end. The list is taken by value, so
// sorting and removing names leaves the caller's list alone.
std::string online_summary_many(std::vector<std::string> names) {
    // Byte order of UTF-8 is code point order, which is how the host sorts its texts.
    std::sort(names.begin(), names.end());
    // unique() drops only neighbouring repeats, so it depends on the sort above. The counts below
    // are then of distinct names: "bob", "alice", "bob" gives "alice and bob".
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > 3) return std::to_string(names.size()) + " subscribers";
    if (names.size() == 1) return names[0];
    std::string out;
    // Stops before the last name, which is joined with " and " instead of a comma.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + " and " + names.back();
}

}  // namespace core::dashboard
