// The rules of an Organization's outgoing mail that need no Python: which encryption settings
// exist and their default ports, how a port text is read, the first problem of a set of mail
// settings, and how a failed attempt to send is worded for staff.
//
// The caller decides from its own values what is "set" (Python truth) and which kind of error it
// holds (the class tests run in the host); these functions take the results. Texts are UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::mail {

// The usable encryption settings, in this order: STARTTLS after a plain connection, TLS from
// the first byte, no encryption.
inline constexpr std::array<std::string_view, 3> kSecurity{"starttls", "tls", "none"};

// Exactly one of kSecurity; letter case counts.
constexpr bool is_security(std::string_view text) {
    for (std::string_view s : kSecurity)
        if (text == s) return true;
    return false;
}

// The port used when none is configured: 587, 465 and 25 for the three settings, 587 for any
// other text.
constexpr int default_port(std::string_view security) {
    if (security == "tls") return 465;
    if (security == "none") return 25;
    return 587;
}

// A whole decimal number: an optional sign, then one or more ASCII digits, nothing else (the
// caller strips the white space around it). Anything else is no number. Values beyond 64 bits
// saturate, which keeps them outside every port range.
std::optional<std::int64_t> whole_number(std::string_view text);

// What the first-problem test needs to know of a set of mail settings.
struct Facts {
    bool host_set = false;
    bool security_usable = false;  // is_security() of a text value
    std::int64_t port = 0;         // a value that is not set counts as 0
    bool from_address_set = false;
    bool username_set = false;
    bool password_set = false;
};

// The first problem, as short lower-case text without a full stop; empty when usable.
std::string_view problem(const Facts& facts);

// The kinds of failure that the wording tells apart, in the order in which the caller must test
// an error against them (the first that matches counts: every SMTP error is also an OSError).
enum class Failure {
    authentication,      // the server refused the username or password
    recipients_refused,  // detail: the refused addresses, sorted and joined by ", "
    sender_refused,      // detail: the From address of the settings used
    not_supported,       // the server does not offer STARTTLS
    tls,                 // detail: the TLS library's reason
    name_not_found,      // name resolution failed; the host of the settings is named
    timeout,             // worded like connection_refused: a closed port is not told from a silent one
    connection_refused,
    disconnected,
    other_smtp_or_os,    // detail: the error's class name
    other,               // detail: the error's class name
};

// One text for staff. `host` and `port` are the settings' values as text; `detail` is what the
// kind's comment names (ignored by the kinds that name nothing). The error's own message never
// appears: only the detail the caller picked. The two catch-all texts end with the class name.
std::string describe(Failure kind, std::string_view host, std::string_view port, std::string_view detail);

// What a sender's name may not hold, since it becomes the display name of a From header:
// - `control`: a control character (U+0000..U+001F, U+007F..U+009F) or any line or paragraph
//   separator (U+2028, U+2029 and the rest of the host's line boundaries), which could end the
//   header or split it for a reader;
// - `address_character`: "<", ">", "," or a double quote, with which the name would read as an
//   address of its own, or as several, to a reader that decodes the name before it parses it.
// Texts are UTF-8 as core::text writes them (lone surrogates in their three-byte form).
enum class NameProblem { none, control, address_character };
NameProblem sender_name_problem(std::string_view utf8);

// The text with every control character and line or paragraph separator replaced by a blank, so
// that a display name cannot end a header.
std::string without_line_breaks(std::string_view utf8);

}  // namespace core::mail
