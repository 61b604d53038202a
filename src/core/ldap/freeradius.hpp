// The FreeRADIUS files of the directory configuration: their names, the LDAP URI, and the texts
// of the per-Organization ldap module and the two policies, byte for byte.
//
// Nothing taken from the settings is escaped here: the values are safe to insert only because
// the checks (checks.hpp) refuse every character FreeRADIUS would read as syntax.
#pragma once

#include "core/text/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::ldap {

// Settings and tool output are read with the host's own text rules.
using namespace core::text;

inline constexpr std::string_view kModulePrefix = "ldap_org";
inline constexpr std::string_view kSelectPolicy = "policy.d/ldap_backend_select";
inline constexpr std::string_view kAuthPolicy = "policy.d/ldap_backend_authenticate";

inline constexpr std::string_view kNoPasswordTag = "quorvane: no password";
inline constexpr std::string_view kNotSubscriberTag = "quorvane: not a subscriber";
inline constexpr std::string_view kNotInDirectoryTag = "quorvane: not in directory";

// The control attribute into which an Organization's module copies the user-name values of the
// entry it found.
inline constexpr std::string_view kEntryNames = "Tmp-String-3";

// A whole number written as text, as decimal without leading zeros ("-0" is "0"): optional white
// space around an optional sign and ASCII digits. nullopt for anything else.
std::optional<std::string> decimal_of(TextView text);

// "ldap_org" + id, where `id` is a decimal whole number as decimal_of writes it.
std::string module_name(std::string_view id);
std::string module_rel(std::string_view id);  // mods-enabled/ldap_orgN
std::string ca_rel(std::string_view id);      // certs/ldap_orgN-ca.pem

// scheme "://" host ":" port, the scheme "ldaps" only for exactly "ldaps".
Text uri(bool ldaps, TextView host, std::string_view port);

// `dir` joined with `rel` in normal form: one "/" between components, no "." components, no
// trailing "/". ".." stays (a symbolic link may sit before it), and a relative `dir` stays
// relative.
std::string join_normal(std::string_view dir, std::string_view rel);

struct ModuleText {
    std::string id;          // decimal
    Text uri;
    Text bind_dn, bind_password, search_base, username_attribute;
    bool tls = false;        // security is not "none"
    bool starttls = false;   // security is "starttls"
    bool verify = false;
    Text ca_file;            // the CA file's path (join_normal(raddb, ca_rel(id)))
};

Text render_module(const ModuleText& m);

// `ids`: decimal whole numbers, already in the order the branches take.
Text render_select_policy(const std::vector<std::string>& ids);
Text render_auth_policy(const std::vector<std::string>& ids);

}  // namespace core::ldap
