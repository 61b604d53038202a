// The shape of a host name that a staff member or an operator types for a server: one or more
// labels joined by single dots, each label 1 to 63 ASCII letters, digits or hyphens beginning
// and ending with a letter or digit, 253 characters in all (RFC 1123's host names; a dotted IPv4
// address has this shape too). The Organization's own mail server is checked against it, and
// deploy/https-setup.sh checks the names of the secure address by the same rule (a test holds
// the two together).
//
// A directory server's name follows a looser rule of its own (core/ldap/checks.hpp: the shape
// FreeRADIUS reads bare, where dots may stand next to each other and labels have no limit).
#pragma once

#include <string_view>

namespace core::net {

// The rule as a regular expression in the host interpreter's syntax, compiled without flags and
// matched from the start of a value that holds no line break (its `$` also matches before a
// final line feed, which the callers strip first).
inline constexpr std::string_view kHostNamePattern =
    "^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$";

}  // namespace core::net
