/*
 * Puts together audit lines, messages and the test mail by plain concatenation, and writes a
 * double the way Python's repr does. That number format serves request_line, which joins the
 * seconds and an Organization's id into one line. The functions keep no state and can be called in
 * any order.
 */
#include "core/settings/settings.hpp"

#include <charconv>
#include <string>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace core::settings {

namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

}  // namespace

// The first flag wins over any_rows: a first save reads as a set-up even without labels, and the
// colon is then dropped.
std::string mail_summary(bool first, bool any_rows, std::string_view what) {
    if (first) return what.empty() ? std::string("Set up the Email settings") : joined("Set up the Email settings: ", what);
    if (any_rows) return joined("Changed the Email settings: ", what);
    return "Saved the Email settings (nothing changed)";
}

std::string organization_summary(bool any_rows, std::string_view what) {
    if (any_rows) return joined("Changed the Organization settings: ", what);
    return "Saved the Organization settings (nothing changed)";
}

std::string ignored_warning(std::string_view labels) {
    return joined("You chose this server's mail settings, so these were not saved: ", labels,
                  ". Choose \"Our own mail server\" to use your own.");
}

std::string too_many_test_mails() {
    return std::to_string(kTestMailsPerWindow) + " test emails were sent in the last " + std::to_string(kTestMailMinutes) +
           " minutes. Wait a few minutes, then send the next one.";
}

std::string test_subject(std::string_view org_name) { return joined("Test email from ", org_name); }

std::string test_body(std::string_view org_name) {
    return joined("This is a test email from Quorvane for ", org_name,
                  ".\n\nIf you can read this, emails to your customers (such as usage alerts) can be sent "
                  "with these settings.\n");
}

std::string test_summary(std::string_view address, bool delivered) {
    return joined("Sent a test email to ", address, delivered ? ": delivered to the mail server" : ": not sent");
}

std::string backup_error(std::string_view error) {
    return joined("Could not request a backup (", error, "). Check the server.");
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "nan";  // cannot happen with 64 bytes
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // Digits and exponent are taken apart so that the point can be placed anew: 1250.5 arrives as
    // 1.2505e+03 and becomes digits 12505 with exponent 3.
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        // A lone digit gets no point, so 1e16 stays "1e+16", while digits 15 with exponent -5 give
        // "1.5e-05".
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        int magnitude = std::abs(exponent);
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
        return out;
    }
    if (exponent < 0) {
        // One zero fewer than the exponent's size follows the point: 0.00015 has digits 15 and
        // exponent -4, so three zeros come before them.
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
        return out;
    }
    // This is how many digits stand before the point. 100.0 has the digit 1 and needs three, so
    // two zeros and ".0" are added; 1250.5 needs four and splits into 1250 and 5.
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out.append(digits).append(whole - digits.size(), '0').append(".0");
    } else {
        out.append(digits, 0, whole).append(".").append(digits, whole);
    }
    return out;
}

std::string request_line(double seconds, std::string_view organization_id) {
    return float_repr(seconds) + " " + std::string(organization_id) + "\n";
}

}  // namespace core::settings
