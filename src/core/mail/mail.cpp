/*
 * Reads and checks mail settings, words a failed delivery for staff, and finds or blanks
 * characters that do not belong in a name. The functions are independent and keep no state.
 * sender_name_problem and without_line_breaks share is_control, so what the first reports as a
 * control character is what the second replaces.
 */
#include "core/mail/mail.hpp"

#include "core/text/text.hpp"

#include <limits>

namespace core::mail {

namespace text = core::text;

// Accepts one optional sign and then ASCII digits only; an empty text, a lone sign, a space or a
// decimal point gives nullopt. Numbers too large for 64 bits are held at the largest value, or its
// negative, rather than refused.
std::optional<std::int64_t> whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool saturated = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Keeps looking at the remaining characters after the limit is reached, so a stray letter
        // late in a long number still makes it invalid.
        if (saturated) continue;
        int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With 922337203685477580
        // so far, a 7 still fits exactly and an 8 saturates.
        if (value > (kMax - digit) / 10) {
            saturated = true;
            value = kMax;
        } else {
            value = value * 10 + digit;
        }
    }
    return negative ? -value : value;
}

// Returns the first problem only, and an empty view when there is none. A server without a
// username passes; a username needs a password.
std::string_view problem(const Facts& f) {
    if (!f.host_set) return "no mail server is set";
    if (!f.security_usable) return "the encryption setting is not one of: starttls, tls, none";
    if (f.port < 1 || f.port > 65535) return "the mail server's port is not a number from 1 to 65535";
    if (!f.from_address_set) return "no From address is set";
    if (f.username_set && !f.password_set) return "a username is set but no password";
    return "";
}

// `detail` is the refused address in the two address cases and the error's own text elsewhere;
// several cases do not show it.
std::string describe(Failure kind, std::string_view host, std::string_view port, std::string_view detail) {
    std::string where;
    where.append(host).append(" port ").append(port);
    std::string out;
    switch (kind) {
        case Failure::authentication:
            return "The mail server refused the username or password.";
        case Failure::recipients_refused:
            out.append("The mail server refused to deliver to ").append(detail).append(".");
            return out;
        case Failure::sender_refused:
            out.append("The mail server refused the From address ")
                .append(detail)
                .append(" (it may not allow sending as that address).");
            return out;
        case Failure::not_supported:
            return where + " does not offer encryption (STARTTLS). Check the encryption setting.";
        case Failure::tls:
            out.append("The encrypted connection to ")
                .append(where)
                .append(" failed (")
                .append(detail)
                .append("). Check the encryption setting: port 465 usually means TLS, port 587 STARTTLS.");
            return out;
        case Failure::name_not_found:
            out.append("The name ").append(host).append(" could not be found. Check the mail server's name.");
            return out;
        case Failure::timeout:
        case Failure::connection_refused:
            // One text for both: a closed port is not told from a silent one.
            return where + " could not be reached: the connection was refused or not answered in time. Check the "
                           "name, the port and any firewall.";
        case Failure::disconnected:
            return where + " closed the connection. Check the port and the encryption setting.";
        case Failure::other_smtp_or_os:
            out.append("Sending through ").append(where).append(" failed: ").append(detail);
            return out;
        case Failure::other:
            // Leaves the switch for the general sentence below, which also serves a value outside
            // the enumerators.
            break;
    }
    out.append("Sending failed: ").append(detail);
    return out;
}

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || text::is_line_break(c); }

}  // namespace

NameProblem sender_name_problem(std::string_view utf8) {
    text::Text name = text::from_utf8(utf8);
    // Control characters get a pass of their own, so they are reported even when a comma or quote
    // comes earlier in the name.
    for (char32_t c : name)
        if (is_control(c)) return NameProblem::control;
    // These characters have a meaning of their own in an address header, where they mark off the
    // address, separate entries or quote a name.
    for (char32_t c : name)
        if (c == U'<' || c == U'>' || c == U',' || c == U'"') return NameProblem::address_character;
    return NameProblem::none;
}

std::string without_line_breaks(std::string_view utf8) {
    text::Text name = text::from_utf8(utf8);
    // Each character becomes one space rather than being dropped, so words stay apart: a carriage
    // return and line feed between two words leave two spaces.
    for (char32_t& c : name)
        if (is_control(c)) c = U' ';
    return text::to_utf8(name);
}

}  // namespace core::mail
