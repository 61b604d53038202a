// The texts of the directory settings form and page: field labels, hover texts, help texts and
// the form's and page's messages.
#pragma once

#include <string_view>

namespace core::directory::form {

inline constexpr std::string_view kExampleServer = "ldap.example.com";

struct FieldText {
    std::string_view name, label, title, help;
};

// In the form's field order; an empty text is none.
inline constexpr FieldText kFields[] = {
    {"auth_backend", "Where are your subscribers' passwords checked?", "", ""},
    {"server_host", "Directory server name",
     "The DNS name of your directory server, for example ldap.example.com. With LDAPS or StartTLS, use the name on "
     "its certificate, not the IP address.",
     "Its DNS name, such as ldap.example.com. With LDAPS or StartTLS, use the name on its certificate, not the IP "
     "address."},
    {"port", "Port", "Usually 636 for LDAPS, or 389 for StartTLS.", "Usually 636 for LDAPS, 389 for StartTLS."},
    {"security", "Connection security",
     "How the connection to your directory is encrypted. Without encryption, subscribers' passwords cross the network "
     "in plain text.",
     ""},
    {"ca_certificate", "CA certificate",
     "The certificate of the authority that signed your directory server's certificate.",
     "Paste the certificate of the authority that signed your directory server's certificate."},
    {"verify_certificate", "Check the server's certificate",
     "Leave this on. Turning it off means anyone able to intercept the connection could impersonate your directory "
     "server.",
     "Leave this on. Only turn it off for testing."},
    {"bind_dn", "Search account (DN)",
     "A read-only account Quorvane uses to find a subscriber's entry in the directory, for example "
     "cn=quorvane,ou=services,dc=example,dc=com.",
     "A read-only account that is allowed to search for your users."},
    {"bind_password", "Search account password", "", ""},
    {"search_base", "Where to look for users",
     "The part of the directory that holds your users, for example ou=people,dc=example,dc=com.",
     "For example ou=people,dc=example,dc=com."},
    {"username_attribute", "Username attribute",
     "The directory field that holds the login name: usually uid, or sAMAccountName on Active Directory.",
     "Usually uid, or sAMAccountName on Active Directory."},
};

inline constexpr std::string_view kCaPlaceholder = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view kPasswordSaved = "A password is already saved. Leave this blank to keep it.";

inline constexpr std::string_view kRequired = "Required when using LDAP.";
inline constexpr std::string_view kChooseSecurity = "Choose how the connection is secured.";
inline constexpr std::string_view kUseName =
    "Use the directory's DNS name, not its IP address. A certificate is issued to a name, so connecting by IP "
    "address fails the certificate check.";
inline constexpr std::string_view kPasteCa = "Paste your directory's CA certificate, so its certificate can be checked.";
// The stored search password is only for the server, port and security it was saved with.
inline constexpr std::string_view kPasswordAgain =
    "Enter the search account password again when you change the server, the port or the connection security.";
// ... and for the certificate check it was saved with: without it, or with another CA, the next
// connection may hand it to a server that only claims to be the directory.
inline constexpr std::string_view kPasswordAgainCertificate =
    "Enter the search account password again when you turn off the certificate check or change the CA certificate.";

inline constexpr std::string_view kBackendLabel = "Passwords checked by";
inline constexpr std::string_view kChanged = "Changed the Authentication settings: %s";
inline constexpr std::string_view kUnchanged = "Saved the Authentication settings (nothing changed)";
inline constexpr std::string_view kNotInForce =
    "Saved, but the RADIUS server could not be told to apply it, so it is not in force. Ask whoever runs the server "
    "to check it.";

}  // namespace core::directory::form
