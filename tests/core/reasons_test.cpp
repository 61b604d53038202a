// The reject-reason explanation (=XX decoding, the order of the tag, phrase and bind rules) and
// the login check page's own rules (local password comparison, reset day, log-safe user names).
#include "core/login/reasons.hpp"

#include "reasons_rules.hpp"

#include <gtest/gtest.h>

namespace l = core::login;

namespace {
// Widens one char at a time, so it is right for ASCII only; wider text is written as U"" literals
// in the tests.
std::u32string u32(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }
// Anything outside ASCII becomes "?", so two different accented letters look the same here.
// Compare the code points directly where that matters.
std::string ascii(std::u32string_view t) {
    std::string out;
    for (char32_t c : t) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}
const l::TextRules& kRules = test_support::kReasonRules;
}  // namespace

TEST(Reasons, Decode) {
    const struct {
        // Both sides are u32string so that the result of "=00" can be given as a string of length
        // one; a literal holding only a NUL would turn into an empty string.
        std::u32string in, out;
    } cases[] = {
        {U"=41", U"A"},
        {U"=3d41", U"=3d41"},                                        // lower-case digits are no escape
        {U"=3D3D3D3D3D41", U"A"},       // five nested escapes: six passes
        {U"=3D3D3D3D3D3D41", U"=41"},   // six nested: the sixth pass is the last
        {U"=3D41", U"A"},
        {U"=C3=A9", U"\u00c3\u00a9"},                                // escaped UTF-8 bytes are not joined
        {U"=", U"="},
        {U"a=4", U"a=4"},
        {U"=G1", U"=G1"},
        {U"no=20reason", U"no reason"},
        {U"=00", std::u32string(1, U'\0')},
        {U"", U""},
        {U"=3D=3D", U"=="},                                          // one pass makes "==" and stops there
    };
    // Decoding repeats until a pass changes nothing, with six passes at most. "=3D41" becomes
    // "=41" and then "A". With five 3D the fifth pass leaves "=41" and the sixth makes "A"; with
    // six 3D the sixth pass only gets as far as "=41".
    for (const auto& c : cases) EXPECT_EQ(l::decode(c.in), c.out) << ascii(c.in);
}

TEST(Reasons, Explain) {
    const std::string said = "FreeRADIUS said: ";
    // These sit on both sides of the limit: 200 characters stay whole, while 201 are cut to 197
    // plus "...", which is 200 again. The prefix is not counted.
    const std::string s200(200, 'x'), s201(201, 'y');
    const struct {
        // Escapes are decoded before trimming and before the tags are compared, so "=20" counts as
        // blank and "quorvane:=20no=20password" as a tag. Tags keep their case, phrases do not.
        // The row with both a password mismatch and "timed out" shows that the password rule comes
        // first.
        std::string reason;
        std::string text;       // empty: a bind refusal
        // The code is the word after "data", found in either case; a bind refusal without one gets
        // 52e.
        std::string bind_code;
    } cases[] = {
        {"", "No reason was recorded.", ""},
        {"   \t", "No reason was recorded.", ""},
        {"=20", "No reason was recorded.", ""},
        {"  quorvane: account suspended ", "The account is suspended.", ""},
        {"quorvane:=20no=20password", "No password was sent. Directory logins need the router to send it with PAP.", ""},
        {"quorvane: allowance used up", "The allowance is used up, and this plan cuts off until it resets.", ""},
        {"Quorvane: account suspended", said + "Quorvane: account suspended", ""},  // a tag is exact
        {"pap: Cleartext password DOES NOT MATCH \"known good\" password, timed out", "The password is not correct.", ""},
        {"ldap: Bind credentials incorrect: Invalid credentials, DATA 701, v4563", "", "701"},
        {"Invalid credentials", "", "52e"},
        {"invalid credentials data 52f", "", "52f"},
        {"No Auth-Type found: rejecting the user via Post-Auth-Type = Reject", "Unknown username, or no password is set for "
                                                                              "it in Quorvane.", ""},
        {"pap: No \"known good\" password found for the user", "Unknown username, or no password is set for it in "
                                                               "Quorvane.", ""},
        {"rlm_ldap (ldap_org7): Can't contact LDAP server", "The directory could not be reached.", ""},
        {"Failed to connect to server", "The directory could not be reached.", ""},
        {"request TIMED OUT", "The directory could not be reached.", ""},
        {"Login incorrect =28bad=29", said + "Login incorrect (bad)", ""},
        {s200, said + s200, ""},
        {s201, said + s201.substr(0, 197) + "...", ""},
    };
    for (const auto& c : cases) {
        std::u32string in = u32(c.reason);
        l::Explanation e = l::explain(in, kRules);
        // A bind refusal is checked by its code alone. For the other rows the code must be absent,
        // not merely empty, because its presence is what marks a bind refusal.
        if (c.text.empty()) {
            EXPECT_EQ(e.bind_code, c.bind_code) << c.reason;
        } else {
            EXPECT_EQ(ascii(e.text), c.text) << c.reason;
            EXPECT_FALSE(e.bind_code) << c.reason;
        }
    }
    EXPECT_EQ(ascii(l::explain(std::nullopt, kRules).text), "No reason was recorded.");
    // Lengths are code points, and trimming takes the host's white space (an escaped no-break space too).
    std::u32string wide(201, U'\u00e9');
    EXPECT_EQ(l::explain(wide, kRules).text.size(), u32(said).size() + 200);
    // The text between the two wide spaces has to equal the tag exactly, so this passes only if
    // both ends are trimmed after decoding.
    EXPECT_EQ(ascii(l::explain(U"=A0quorvane: account cancelled\u3000", kRules).text), "The account is cancelled.");
}

#include "core/login/check.hpp"

TEST(LoginCheck, LocalPasswordAndResetDay) {
    EXPECT_TRUE(l::same_secret("h\xc3\xa9llo", "h\xc3\xa9llo"));
    EXPECT_FALSE(l::same_secret("secret", "secret "));
    EXPECT_FALSE(l::same_secret("Secret", "secret"));
    // Two empty secrets are equal, so a caller has to tell an unset password apart before it asks.
    EXPECT_TRUE(l::same_secret("", ""));
    EXPECT_EQ(l::reset_day(5, 5), "5 May");
    // The day comes first and the month second, which the row with 5 and 5 could not show.
    EXPECT_EQ(l::reset_day(15, 6), "15 Jun");
    EXPECT_EQ(l::reset_day(1, 12), "1 Dec");
}

TEST(LoginCheck, LogSafeUserNames) {
    const struct {
        std::u32string in;
        std::string out;
    } cases[] = {
        {U"home-042", "home-042"},
        {U"a b", "a b"},
        {U"home\nLogin check for admin", "home\\nLogin check for admin"},
        {U"x\r\ty", "x\\r\\ty"},
        {std::u32string(U"nul") + U'\0', "nul\\x00"},
        {U"del\x7f", "del\\x7f"},
        {U"nel\u0085", "nel\\x85"},
        {U"ls\u2028", "ls\\u2028"},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii(l::log_safe(c.in)), c.out) << c.out;
    // Compared as code points, since ascii() would turn the "ö" into "?".
    EXPECT_EQ(l::log_safe(U"J\u00f6rg"), U"J\u00f6rg");  // other text as it is
}
