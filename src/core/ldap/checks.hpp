// Checks of an Organization's directory settings before they reach FreeRADIUS or the OpenLDAP
// tools.
//
// The FreeRADIUS module holds the search account DN, its password and the search base as quoted
// text without escaping, and the server name and username attribute bare, so these checks are
// the one guard against configuration injection: every pattern must match the whole value (a
// trailing line feed never passes), and lengths, line breaks and white space are counted on code
// points exactly as the host interpreter counts them.
#pragma once

#include "core/text/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::ldap {

// Settings and tool output are read with the host's own text rules.
using namespace core::text;

// The shapes, as the host's regular expressions; the matchers below implement them by hand and
// always on the whole value.
inline constexpr std::string_view kHostPattern = "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$";
inline constexpr std::string_view kAttributePattern = "^[A-Za-z][A-Za-z0-9-]*$";
inline constexpr std::string_view kCaLinePattern = "^[A-Za-z0-9+/=]+$";

// Characters FreeRADIUS would misread inside a quoted value: quotes, backslash, the expansion
// characters $ and %, braces and the backtick. Control characters below U+0020 are refused too.
inline constexpr std::string_view kUnsafe = "'\"\\$%{}`";

inline constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

inline constexpr std::size_t kHostMax = 253;
inline constexpr std::size_t kAttributeMax = 50;

inline constexpr std::string_view kHostMessage =
    "Use only letters, numbers, dots and hyphens - for example ldap.example.com.";
inline constexpr std::string_view kAttributeMessage =
    "Use only letters, numbers and hyphens, starting with a letter - for example uid or sAMAccountName.";
inline constexpr std::string_view kUnsafeMessage =
    "Contains a character that is not supported yet: quotes, backslashes, $, %, braces, backticks or "
    "line breaks. The RADIUS server's configuration files would misread them.";
inline constexpr std::string_view kCaFramingMessage =
    "This does not look like a certificate. It should start with -----BEGIN CERTIFICATE----- and end "
    "with -----END CERTIFICATE-----.";
inline constexpr std::string_view kCaBalanceMessage =
    "The BEGIN and END lines do not match up - part of the certificate may be missing.";
inline constexpr std::string_view kCaBodyMessage =
    "The certificate contains characters that should not be there. Copy it again, including only the "
    "certificate text.";

// The whole value is an IP address as core::net::parse reads one, an IPv6 address optionally
// followed by "%zone" (a directory server may be named by a link-local address).
bool is_ip_address(TextView value);

// Whole-value matches of the three shapes.
bool host_shape(TextView value);
bool attribute_shape(TextView value);
bool ca_line_shape(TextView value);

// Whether the value holds a character of kUnsafe or one below U+0020.
bool is_unsafe_char(char32_t c);

// The checks: true when the value has the problem. The empty value never has one.
bool host_problem(TextView value);
bool attribute_problem(TextView value);
bool unsafe_char_problem(TextView value);

// The normal form of a pasted CA text: its lines (host line boundaries), each stripped of white
// space, blank ones left out, joined by LF with no LF after the last.
Text normalise_ca_certificate(TextView value);

enum class CaProblem { none, framing, balance, body };
CaProblem ca_certificate_problem(TextView value);
std::string_view ca_message(CaProblem problem);

// The record as settings_problems sees it, converted by the caller. Texts hold their values as
// stored (an absent value is the empty text; a value of another kind is its text form, which is
// what the renderer would write).
enum class Security { ldaps, starttls, none, other };

struct SettingsView {
    bool org_id_is_integer = false;
    Security security = Security::other;
    Text server_host;
    bool port_in_range = false;  // an integer (not a boolean) from 1 to 65535
    Text bind_dn;
    Text bind_password;
    Text search_base;
    Text username_attribute;
    bool username_attribute_is_text = true;  // a value that is not text cannot be rendered
    bool verify_certificate = false;
    Text ca_certificate;
};

// Every problem of the record, in the order of the checks; empty when the settings pass.
std::vector<std::string> settings_problems(const SettingsView& s);

}  // namespace core::ldap
