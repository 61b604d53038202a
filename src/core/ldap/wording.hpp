// The directory connection test's tool invocation and the sentences staff read about it: the
// ldapsearch argument list, the wording rules that turn the OpenLDAP tools' exit status and
// messages into one sentence, and the sentences of the step-by-step connection diagnosis.
//
// The tools' texts are matched as lower-case ASCII phrases (text.hpp explains why ASCII
// lower-casing is exact here); the one regular expression, "\bdata ([0-9a-f]{3})\b", needs the
// host's notion of a word character, which the caller supplies.
#pragma once

#include "core/text/text.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::ldap {

// Settings and tool output are read with the host's own text rules.
using namespace core::text;

inline constexpr std::string_view kMsgConnected = "Connected, and the search account can reach the search location.";
inline constexpr std::string_view kMsgCantContact =
    "Could not connect to the directory. Check the server name, the port and any firewall. With "
    "certificate checking on, this is also what a wrong server name, or a certificate from an authority "
    "you have not supplied, looks like.";
inline constexpr std::string_view kMsgBaseNotFound =
    "The 'where to look' location was not found in the directory. Check it is spelled exactly as the "
    "directory has it.";
inline constexpr std::string_view kMsgNoAccess =
    "The search account is not allowed to read the 'where to look' location.";
inline constexpr std::string_view kMsgWrongCa =
    "The directory's certificate was not issued by the CA certificate you pasted. Paste the certificate "
    "of the authority (CA) that signed it - not the directory server's own certificate.";
inline constexpr std::string_view kMsgCertExpired =
    "The directory's certificate has expired, so it cannot be trusted. It needs renewing on the directory "
    "server.";
inline constexpr std::string_view kMsgCertNotYet =
    "The directory's certificate is not valid yet. Check the clock on this server and on the directory "
    "server.";
inline constexpr std::string_view kMsgStarttlsWrongPort =
    "The directory did not accept StartTLS on this port. StartTLS normally uses port 389; if this is the "
    "LDAPS port (usually 636), choose LDAPS instead.";
inline constexpr std::string_view kMsgToolMissing =
    "The 'ldapsearch' tool is not installed (package openldap-clients).";
inline constexpr std::string_view kCouldNotCheckPrefix = "The directory's certificate could not be checked: ";
inline constexpr std::string_view kTestFailedPrefix = "The directory test failed: ";
inline constexpr std::string_view kNoDetails = "no details given";
inline constexpr std::string_view kTheServer = "the server";
inline constexpr std::string_view kExampleServer = "ldap.example.com";

// Active Directory's bind sub-codes (after "data" in a refused bind's diagnostic), in order.
// The first entry, "52e", is also the text for a missing or unknown sub-code.
extern const std::vector<std::pair<std::string_view, std::string_view>> kAdBindReasons;

// "The directory did not answer within " + seconds + " seconds."
Text timeout_message(TextView seconds);

// The ldapsearch arguments: a simple bind as the search account with the password read from
// `password_file`, a base-scope search of the search location with a 10 s server limit and a 5 s
// network time-out, StartTLS required when asked, then "(objectClass=*)" and "dn".
std::vector<Text> ldapsearch_args(TextView uri, TextView bind_dn, TextView password_file,
                                  TextView search_base, bool starttls);

// The last line of `text` that is not blank, stripped; "no details given" when there is none.
Text last_line(TextView text);

// The name-mismatch sentence for `host` (its text form).
Text msg_name_mismatch(TextView host);

// The certificate sentence for an OpenSSL verification result number (`code`, when known) and
// an error text; nullopt when neither names a known certificate problem.
std::optional<Text> certificate_problem(std::optional<long long> code, TextView text, TextView host);

using IsWord = std::function<bool(char32_t)>;

// Which wording rule gave the sentence.
enum class Rule { certificate, starttls_contact, credentials, base_not_found, no_access, cant_contact, other };

struct Wording {
    Rule rule;
    Text message;
};

// The first-match wording rules over the tool's exit status (`returncode`; nullopt for a value
// that is no machine integer, which no rule names), standard error and standard output; `host`
// names the server in the name-mismatch sentence ("the server" when empty).
Wording ldap_error_message(std::optional<long long> returncode, TextView stderr_text, TextView stdout_text,
                           TextView host, const IsWord& is_word);

// Whether a failed run should be followed by the connection diagnosis: the tool could not
// contact the server, and not at its StartTLS step.
bool needs_diagnosis(TextView stderr_text);

// The diagnosis's sentences, one per step that can fail; a refused and an unanswered connection
// share one, so that a closed port is not told from a silent one.
enum class Failure { resolve, refused, connect_timeout, connect_error, handshake_timeout, not_tls };

// `port` and `timeout` as the caller writes them; `detail` the error's text (connect_error only).
Text diagnosis_sentence(Failure f, TextView host, TextView port, TextView timeout, TextView detail = {});

}  // namespace core::ldap
