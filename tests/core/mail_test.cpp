// Mail settings rules: port texts, the first problem, error wording, control characters.
#include "core/mail/mail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace m = core::mail;

TEST(MailPorts, DefaultsAndEncryptionNames) {
    EXPECT_EQ(m::default_port("starttls"), 587);
    EXPECT_EQ(m::default_port("tls"), 465);
    EXPECT_EQ(m::default_port("none"), 25);
    // Names are matched exactly, so capitals or a trailing blank make them unknown. An unknown
    // name still gets port 587, so the port alone does not show that the setting was valid;
    // is_security has to be asked as well.
    for (const char* other : {"", "TLS", "ssl", "tls "}) {
        EXPECT_EQ(m::default_port(other), 587) << other;
        EXPECT_FALSE(m::is_security(other)) << other;
    }
    for (auto s : m::kSecurity) EXPECT_TRUE(m::is_security(s));
}

TEST(MailPorts, WholeNumbers) {
    // A number too large for 64 bits is held at this maximum instead of being refused or wrapping
    // round, so a later range check still sees it as too big.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Only the form is judged here: one optional sign, then decimal digits to the end. Zero and -5
    // therefore parse, and it is m::problem that rejects them as ports. Leading zeros do not mean
    // octal: "007" is 7.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2525", 2525}, {"+25", 25}, {"-5", -5}, {"0", 0}, {"007", 7},
        {"99999999999999999999", kMax},  // beyond 64 bits: still far outside any port range
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"25a", std::nullopt},
        {"2 5", std::nullopt}, {"2_525", std::nullopt}, {"25.0", std::nullopt}, {"0x19", std::nullopt},
        {"--5", std::nullopt}, {" 25", std::nullopt},  // the caller strips; inner blanks stay refused
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(m::whole_number(text), want) << text;
}

TEST(MailProblem, FirstFailingTestWins) {
    // The smallest set of facts without a problem. No username is set, so no password is required.
    m::Facts ok{.host_set = true, .security_usable = true, .port = 587, .from_address_set = true};
    EXPECT_EQ(m::problem(ok), "");

    struct Case {
        m::Facts facts;
        const char* want;
    };
    // Each row satisfies the earlier tests and fails the next, in the order host, encryption,
    // port, From address, password. The row with port 0 also lacks a From address, yet the port is
    // what gets named. Ports 0 and 65536 lie just outside the range, while 1 and 65535 get past
    // the port test.
    const Case cases[] = {
        {{}, "no mail server is set"},
        {{.host_set = true}, "the encryption setting is not one of: starttls, tls, none"},
        {{.host_set = true, .security_usable = true, .port = 0}, "the mail server's port is not a number from 1 to 65535"},
        {{.host_set = true, .security_usable = true, .port = 65536, .from_address_set = true},
         "the mail server's port is not a number from 1 to 65535"},
        {{.host_set = true, .security_usable = true, .port = -587, .from_address_set = true},
         "the mail server's port is not a number from 1 to 65535"},
        // Both the From address and the password are missing: only the first counts.
        {{.host_set = true, .security_usable = true, .port = 25, .username_set = true}, "no From address is set"},
        {{.host_set = true, .security_usable = true, .port = 1, .from_address_set = true, .username_set = true},
         "a username is set but no password"},
        {{.host_set = true, .security_usable = true, .port = 65535, .from_address_set = true, .password_set = true},
         ""},  // a password without a username is no problem
    };
    for (const Case& c : cases) EXPECT_EQ(m::problem(c.facts), c.want) << c.want;
}

TEST(MailWording, EveryKindOfFailure) {
    using F = m::Failure;
    // The host, the port and the detail are the same for every kind, which shows what each
    // sentence uses. Refusals by the server name only the detail, whereas the unreachable and
    // disconnected cases leave it out and name the host and port.
    const std::pair<F, const char*> cases[] = {
        {F::authentication, "The mail server refused the username or password."},
        {F::recipients_refused, "The mail server refused to deliver to DETAIL."},
        {F::sender_refused, "The mail server refused the From address DETAIL (it may not allow sending as that address)."},
        {F::not_supported, "smtp.example.com port 587 does not offer encryption (STARTTLS). Check the encryption setting."},
        {F::tls, "The encrypted connection to smtp.example.com port 587 failed (DETAIL). Check the encryption setting: "
                 "port 465 usually means TLS, port 587 STARTTLS."},
        {F::name_not_found, "The name smtp.example.com could not be found. Check the mail server's name."},
        // a closed port and a silent one read alike
        {F::timeout, "smtp.example.com port 587 could not be reached: the connection was refused or not answered in "
                     "time. Check the name, the port and any firewall."},
        {F::connection_refused, "smtp.example.com port 587 could not be reached: the connection was refused or not "
                                "answered in time. Check the name, the port and any firewall."},
        {F::disconnected, "smtp.example.com port 587 closed the connection. Check the port and the encryption setting."},
        {F::other_smtp_or_os, "Sending through smtp.example.com port 587 failed: DETAIL"},
        {F::other, "Sending failed: DETAIL"},
    };
    for (const auto& [kind, want] : cases)
        EXPECT_EQ(m::describe(kind, "smtp.example.com", "587", "DETAIL"), want) << want;
    // A "%" in the pieces is plain text, not a format.
    EXPECT_EQ(m::describe(F::connection_refused, "%s%d", "%n", ""),
              "%s%d port %n could not be reached: the connection was refused or not answered in time. Check the name, "
              "the port and any firewall.");
}

TEST(MailText, SenderNames) {
    using P = m::NameProblem;
    // Control characters cover the ASCII ones, DEL, the range from U+0080 as tried with U+0085 and
    // U+009B, and the separators U+2028 and U+2029. Angle brackets, commas and double quotes are
    // refused separately because they have a meaning in an address header. Apostrophes,
    // ampersands, accented letters and an empty name pass. The name with a zero byte is built with
    // an explicit length of 3; without it the string would end after "A" and pass.
    const std::pair<std::string, P> names[] = {
        {"Acme Net", P::none}, {"Zoë’s Café", P::none}, {"", P::none}, {"~", P::none}, {"O'Brien & Sons", P::none},
        {"Acme\r\nBcc: v@x", P::control}, {"A\tB", P::control}, {"A\x7f", P::control}, {std::string("A\0B", 3), P::control},
        {"\x1b[31m", P::control}, {"A\x1f", P::control}, {"Line\u2028break", P::control}, {"Para\u2029", P::control},
        {"Next\u0085line", P::control}, {"C1\u009b", P::control}, {"FS\x1c", P::control},
        {"Sécurité <ceo@bank.example>", P::address_character}, {"Beta Net, É", P::address_character},
        {"Say \"hi\"", P::address_character}, {"a>b", P::address_character},
        {"<\n>", P::control},  // the line break is named first
    };
    for (const auto& [name, problem] : names) EXPECT_EQ(m::sender_name_problem(name), problem) << name;
    // Each break character becomes one space, so "\r\n" leaves two and the final "\n" leaves one
    // at the end; nothing is merged or trimmed. The text after the break stays, but can no longer
    // start a header line of its own.
    EXPECT_EQ(m::without_line_breaks("Acme\r\nBcc: v@x\n"), "Acme  Bcc: v@x ");
    // U+2028 takes three bytes in UTF-8 and U+0085 two, yet each gives a single space: whole
    // characters are replaced, not bytes.
    EXPECT_EQ(m::without_line_breaks("A\u2028B\u0085C"), "A B C");
    // Other characters of several bytes must come through unchanged.
    EXPECT_EQ(m::without_line_breaks("Zoë"), "Zoë");
}
