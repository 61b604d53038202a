// The directory password check's texts and tool argument lists: a search for the one entry
// whose user-name attribute holds the name, as the Organization's search account, then a bind
// as that entry with the password. Texts are UTF-8; passwords never appear here, only the paths
// of the private files that hold them.
#pragma once

#include "core/directory/ldif.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::directory {

inline constexpr std::string_view kMsgEmptyPassword = "No password was entered. (An empty password is never accepted.)";
inline constexpr std::string_view kMsgNotFound = "The directory has no user called '{name}' in the search location.";
inline constexpr std::string_view kMsgMany =
    "The directory has more than one user called '{name}' in the search location, so logins are refused.";
inline constexpr std::string_view kMsgAccepted = "The directory accepted the password.";
inline constexpr std::string_view kSearchToolMissing =
    "The 'ldapsearch' tool is not installed (package openldap-clients).";
inline constexpr std::string_view kBindToolMissing =
    "The 'ldapwhoami' tool is not installed (package openldap-clients).";

inline constexpr std::string_view kTimeout = "The directory did not answer within %d seconds.";
// The checks of one Organization's directory that may run at once (each holds a request worker
// for as long as the directory takes), and the answer when they all are.
inline constexpr int kChecksPerOrganization = 2;
inline constexpr std::string_view kMsgBusy =
    "Other checks against this Organization's directory are still running. Try again in a moment.";

// `message` with its "{name}" placeholder replaced by `name`, unescaped.
std::string with_name(std::string_view message, std::string_view name);

// Active Directory's sub-codes of a refused user bind (after "data" in its diagnostic), in
// order; the first entry, "52e", is also the sentence for a missing or unknown sub-code.
extern const std::vector<std::pair<std::string_view, std::string_view>> kUserBindReasons;

// The sentence of `kUserBindReasons` for `code`, "52e"'s when it is missing or unknown.
std::string_view user_bind_reason(const std::optional<std::string>& code);

// Whether a code point is a word character of the host's regular expressions (letters, digits
// and the underscore, by the host's Unicode tables).
using IsWord = std::function<bool(char32_t)>;

// The three hexadecimal characters of the first match of "\bdata ([0-9a-f]{3})\b" in `low`
// (text the caller has already lower-cased by the host's rules).
std::optional<std::string> ad_subcode(std::u32string_view low, const IsWord& is_word);

// The search filter: "(" attribute "=" name ")", both escaped for a filter, so that neither a
// name nor a stored attribute can change what is searched.
std::string user_filter(std::string_view attribute, std::string_view name);

// ldapsearch as the search account: one subtree search of `base` for `filter`, asking for the
// user-name attribute `attribute` alone, with a 10 s server limit and a 5 s network time-out
// ("-ZZ" after it for StartTLS).
std::vector<std::string> search_args(std::string_view uri, std::string_view bind_dn, std::string_view password_file,
                                     std::string_view base, bool starttls, std::string_view filter,
                                     std::string_view attribute);

// Whether the entry found is the user `name`: one of its user-name values is `name` exactly.
// A directory matches the filter by its own rules (a "uid" without regard to case or to blanks
// around it), and FreeRADIUS takes its entry only for a user name that is one of its values
// byte for byte (the select policy), so "ALICE" never stands for the directory's "alice".
bool is_user(const Entry& entry, std::string_view name);

// ldapwhoami as the one entry found, the password read from `password_file`.
std::vector<std::string> bind_args(std::string_view uri, std::string_view dn, std::string_view password_file,
                                   bool starttls);

}  // namespace core::directory
