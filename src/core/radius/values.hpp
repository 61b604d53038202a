// Which texts may be written as a value into FreeRADIUS's SQL tables (radcheck, radreply and the
// group tables) so that FreeRADIUS sends exactly what was typed.
//
// FreeRADIUS's SQL module reads a value in steps, each of which can change or refuse it:
// - a value whose first and last characters are both back-quotes is expanded (it runs SQL and
//   programs); one wholly wrapped in double or single quotes is read as a quoted string (escapes
//   such as \n become real control characters, and only the first quoted token is kept);
// - a value for a text attribute has its backslash escapes read (\n, \t, \\, \" and octal \NNN
//   become other bytes, and a trailing backslash makes the whole reply fail);
// - a value for an integer attribute is read as an unsigned 32-bit number: anything that is not
//   a plain decimal number is refused (every login of the user is then rejected) or wraps round;
// - a value for an octets attribute that begins with 0x is read as hexadecimal bytes;
// - a value longer than an attribute holds is cut: 253 bytes, 247 for a vendor attribute (which
//   travels inside a Vendor-Specific attribute).
// Control characters are refused everywhere: they break the parsing of the rows and of what
// routers log.
//
// Texts are UTF-8. Every character these rules look at is ASCII or a C1 control (two bytes, C2 80
// to C2 9F), so the rules work on bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/radius/packet.hpp"

namespace core::radius {

// How FreeRADIUS reads an attribute's value (its dictionary type, as far as the rules differ).
enum class ValueKind {
    text,     // "string" attributes: Reply-Message, Filter-Id, Framed-Route, vendor texts, ...
    integer,  // "integer" attributes: Session-Timeout, Framed-MTU, ...
    octets,   // "octets" attributes: Class
};

// What is wrong with a value; `none` when FreeRADIUS sends it as typed.
enum class ValueProblem {
    none,
    back_quote,         // begins with a back-quote
    quoted,             // wholly wrapped in double or single quotes
    control_character,  // holds a C0 or C1 control character or DEL
    not_integer,        // not a whole number from 0 to 4294967295
    backslash,          // a text holding a backslash
    hex_octets,         // an octets value beginning with 0x
    too_long,           // longer than the attribute holds
};

inline constexpr std::uint32_t kMaxInteger = 4294967295u;

// The kind named "text", "integer" or "octets"; nothing for any other name.
std::optional<ValueKind> value_kind(std::string_view name) noexcept;

// The first problem of `value` as a value of an attribute of `kind` that holds `max_bytes`
// (kMaxValue, or kMaxVendorValue for a vendor attribute), in this order: back-quote, quotes,
// control characters, then the kind's own rule, then the length.
ValueProblem value_problem(ValueKind kind, std::string_view value, std::size_t max_bytes = kMaxValue) noexcept;

// The rules that also hold for a user name (which FreeRADIUS matches, never reads as a value):
// no leading back-quote and no control characters.
ValueProblem name_problem(std::string_view name) noexcept;

// What keeps a text from being a new subscriber's user name: one that FreeRADIUS matches and
// the API can carry in its address. FreeRADIUS's SQL module writes every character outside its
// safe characters (ASCII letters and digits and @ . - _ : space /) as "=XX" before it looks the
// name up, so such a name never finds its rows; the site's filter_username policy refuses a
// space, two dots in a row, a final dot, a second "@" and an "@" not followed by a domain with
// a dot; and an address cannot carry a "/" in a name, since the server decodes "%2F" before it
// splits the path. What is left: kUsernameCharacters, with the policy's rules on dots and "@".
// The empty text has no problem (whether a name is required is the form's affair).
enum class UsernameProblem {
    none,
    character,  // a character outside kUsernameCharacters
    dots,       // two dots in a row, or a final dot
    realm,      // a second "@", or an "@" without a domain with a dot after it
};

inline constexpr std::string_view kUsernameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_@:";

UsernameProblem username_problem(std::string_view name) noexcept;

// The staff message of a user-name problem (it names the allowed characters); empty for `none`.
std::string_view username_message(UsernameProblem problem) noexcept;

// The short code of a user-name problem, as form errors carry it.
std::string_view username_code(UsernameProblem problem) noexcept;

// The staff message of a problem, a sentence ending with a full stop; empty for `none`.
// `max_bytes` is the limit the value was checked against (it appears in the length message).
std::string message(ValueProblem problem, std::size_t max_bytes = kMaxValue);

// A short code for a problem ("backquote", "control_character", ...), as form errors carry it.
std::string_view code(ValueProblem problem) noexcept;

}  // namespace core::radius
