// The fixed wording of the Organization settings page and its helpers: audit summaries, the
// flash messages, the test mail, the manual backup request line, and the limits of the backup
// run recorder. Pure text assembly: values are inserted by concatenation, never through a
// format string, so a "%" in an Organization's name stands as it is. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::settings {

// How the mail mode reads in a change row, for the on/off values of `use_own_server`.
inline constexpr std::string_view kModeLabel = "Send emails through";
inline constexpr std::string_view kOwnServer = "Our own mail server";
inline constexpr std::string_view kServerSettings = "This server's mail settings";

// "on" -> kOwnServer, "off" -> kServerSettings, anything else: no replacement.
constexpr std::optional<std::string_view> mode_value(std::string_view on_off) {
    if (on_off == "on") return kOwnServer;
    if (on_off == "off") return kServerSettings;
    return std::nullopt;
}

// Audit summary of a mail settings save. `first`: no row was stored before; `any_rows`: there
// are change rows; `what`: their labels in lower case, joined by ", ".
std::string mail_summary(bool first, bool any_rows, std::string_view what);

// Audit summary of a feature flag save.
std::string organization_summary(bool any_rows, std::string_view what);

// The warning about own-server details that a server-mode save did not store; `labels` are
// the labels joined by ", ".
std::string ignored_warning(std::string_view labels);

// The test mail.
std::string test_subject(std::string_view org_name);
std::string test_body(std::string_view org_name);
std::string test_summary(std::string_view address, bool delivered);

// The error message of a failed backup request; `error` is the operating system error's text.
std::string backup_error(std::string_view error);

// The backup request file's one line: the seconds since the epoch written as the shortest text
// that reads back as the same double, always with a decimal point (Python's repr of a float), a
// blank, the id of the Organization that asked, then a line feed.
std::string request_line(double seconds, std::string_view organization_id);

// Python's repr() of a float: the shortest round-trip digits, fixed notation for decimal
// exponents from -4 to 15 (with ".0" when there is no fraction), scientific otherwise
// ("1e+16", "1.5e-05"); "nan", "inf" and "-inf" for the special values.
std::string float_repr(double value);

inline constexpr std::string_view kSettingsSaved = "Settings saved.";
inline constexpr std::string_view kMailSaved = "Mail settings saved. Send a test email to check them.";
inline constexpr std::string_view kKeyRevoked = "API key revoked: anything using it is refused from now on.";
inline constexpr std::string_view kBackupRequested =
    "Backup requested - it runs on this server in a few seconds. Refresh this page to see it below.";
inline constexpr std::string_view kBackupSummary = "Requested a manual backup";
inline constexpr std::string_view kNoTestAddress = "Enter the address to send the test email to.";
// Test mails an Organization may send within kTestMailMinutes: enough to try settings out, too
// few to relay mail through this server's mail server.
inline constexpr int kTestMailsPerWindow = 5;
inline constexpr int kTestMailMinutes = 10;
// "5 test emails were sent in the last 10 minutes. Wait a few minutes, then send the next one."
std::string too_many_test_mails();
inline constexpr std::string_view kControlInName =
    "The sender's name cannot contain line breaks or other control characters.";
inline constexpr std::string_view kAddressCharacterInName =
    "The sender's name cannot contain <, >, commas or double quotes.";
inline constexpr std::string_view kRequiredOwn = "Required when using your own mail server.";
inline constexpr std::string_view kRequiredWithUsername = "Required with a username.";
inline constexpr std::string_view kExampleHost = "smtp.example.com";
inline constexpr std::string_view kPasswordSaved = "A password is saved (encrypted). Leave this blank to keep it.";
inline constexpr std::string_view kPasswordNotShown = "Stored encrypted, never shown again.";

// The backup run recorder: rows kept, and the longest texts stored (in characters).
inline constexpr int kKeepRows = 300;
inline constexpr int kHostChars = 100;
inline constexpr int kSizeChars = 20;
inline constexpr int kMessageChars = 300;

}  // namespace core::settings
