// Directory settings checks: the shapes, the refused characters, the IP literal test, the CA
// normal form and its problems, and settings_problems over whole records.
#include "core/ldap/checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace l = core::ldap;
using l::Text;

namespace {

// Parentheses select the constructor that takes a count and then a character; braces would be read
// as a list of characters.
Text rep(char32_t c, std::size_t n) { return Text(n, c); }

// Already in the normal form: line feeds only, no blanks around a line and none after the END
// line. The chain case below can therefore join two copies with a single line feed. The body line
// uses +, / and = so that the whole base64 alphabet has to be accepted.
const Text kCert = U"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nq0sq+/x==\n-----END CERTIFICATE-----";

}  // namespace

// An empty value is no shape problem, because settings_problems reports emptiness with a message
// of its own. The first and last characters must be a letter or digit, and the total length stops
// at 253: 253 letters pass and 254 do not.
TEST(HostProblem, Shapes) {
    struct Case { Text value; bool problem; };
    const Case cases[] = {
        {U"", false},
        {U"a", false},
        {U"7", false},
        {U"ldap.example.test", false},
        {U"ldap..example.test", false},  // no rule about the parts between dots
        {U"192.0.2.1", false},           // a dotted IPv4 address has the shape of a name
        {U"LDAP-1.Example.TEST", false},
        {U"-ldap.example.test", true},
        {U"ldap.example.test-", true},
        {U".ldap", true},
        {U"ldap.", true},
        {U"ld_ap", true},
        {U"ld ap", true},
        {U"::1", true},
        {U"ldap.example.test\n", true},  // a pattern ending in $ would let this through
        {U"\nldap", true},
        {U"l\u00e9dap", true},           // ASCII ranges only
        {U"\uff4cdap", true},            // full-width letter
        {rep(U'a', 253), false},
        {rep(U'a', 254), true},
        {rep(U'\u00e9', 2), true},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run shows each row that fails; the
    // streamed value tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(l::host_problem(c.value), c.problem) << l::to_utf8(c.value);
}

// The first character must be a letter; after it letters, digits and hyphens may follow, and a
// hyphen may even come last (x-). With the first letter counted, 50 characters pass and 51 do not.
// As with the host, an empty value is left to settings_problems.
TEST(AttributeProblem, Shapes) {
    struct Case { Text value; bool problem; };
    const Case cases[] = {
        {U"", false},          {U"uid", false},       {U"sAMAccountName", false}, {U"x", false},
        {U"mail-2", false},    {U"x-", false},        {U"1uid", true},            {U"u_id", true},
        {U"uid;binary", true}, {U"uid\n", true},      {U"-uid", true},            {U"ui d", true},
        {rep(U'a', 50), false}, {rep(U'a', 51), true},
    };
    for (const Case& c : cases) EXPECT_EQ(l::attribute_problem(c.value), c.problem) << l::to_utf8(c.value);
}

TEST(UnsafeCharProblem, RefusedAndAllowedCharacters) {
    // The NUL is added as a separate one-character text because the string built from the literal
    // ends at its first zero character; written inside the literal it would drop out of the test
    // unnoticed.
    for (char32_t c : std::u32string(U"'\"\\$%{}`\t\n\r\v\f\x01\x1b\x1f") + Text(1, U'\0')) {
        // The character sits between other text, so a check that looked only at the ends of the
        // value, or that stripped it first, would fail here.
        Text v = U"cn=a" + Text(1, c) + U"b";
        EXPECT_TRUE(l::unsafe_char_problem(v)) << static_cast<unsigned>(c);
    }
    // These pass although some look suspect: DEL, U+0085 and U+2028 are accepted here, while
    // normalise_ca_certificate treats the last two as line ends. Plain LDAP punctuation such as #
    // = , ; + and a lone surrogate pass as well.
    for (Text v : {Text(U""), Text(U"cn=search,ou=svc,dc=example,dc=test"), Text(U"#=,;+<>!?*()~^&@[]|"),
                   Text(U"\x7f"), Text(U"J\u00f6rg M\u00fcller"), Text(U"\u0085\u2028"), Text(U"   "),
                   Text(1, char32_t(0xD800))})
        EXPECT_FALSE(l::unsafe_char_problem(v)) << l::to_utf8(v);
}

TEST(IsIpAddress, Forms) {
    struct Case { Text value; bool ip; };
    const Case cases[] = {
        {U"192.0.2.1", true},        {U"0.0.0.0", true},           {U"255.255.255.255", true},
        {U"::1", true},              {U"::", true},                {U"::ffff:192.0.2.1", true},
        {U"fe80::1%eth0", true},     {U"2001:DB8::a:B", true},     {U"1:2:3:4:5:6:7:8", true},
        {U"1:2:3:4:5:6:1.2.3.4", true}, {U"::1:2:3:4:5:6:7", true}, {U"1:2:3:4:5:6:7::", true},
        {U"fe80::1%a b", true},
        {U"", false},                {U"[::1]", false},            {U" 192.0.2.1", false},
        {U"192.0.2.1 ", false},      {U"192.0.2.1/32", false},     {U"192.000.2.1", false},
        {U"01.2.3.4", false},        {U"256.1.1.1", false},        {U"1.2.3", false},
        {U"1.2.3.4.5", false},       {U"1.2.3.4.", false},         {U"fe80::1%", false},
        {U"fe80::1%a%b", false},     {U"192.0.2.1%eth0", false},   {U"1:2:3:4:5:6:7", false},
        {U"1:2:3:4:5:6:7:8:9", false}, {U"1::2::3", false},        {U"1:::2", false},
        {U":1:2:3:4:5:6:7", false},  {U"1:2:3:4:5:6:7:", false},   {U"12345::", false},
        {U"1:2:3:4::5:6:7:8", false}, {U"1.2.3.4::", false},       {U"::1.2.3.4:5", false},
        {U"g::1", false},            {U"ldap.example.test", false}, {U"\uff11.2.3.4", false},
        {U"192.0.2.1\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(l::is_ip_address(c.value), c.ip) << l::to_utf8(c.value);
}

// The hand-written matchers agree with the patterns as whole-value regular expressions on ASCII.
TEST(Patterns, MatchersAgreeWithTheRegularExpressions) {
    // regex_match below demands that the whole value fits, so the patterns need no anchors for
    // this comparison.
    const std::regex host(std::string(l::kHostPattern)), attr(std::string(l::kAttributePattern)),
        line(std::string(l::kCaLinePattern));
    // The eleven characters mix members of the three character classes with outsiders. All strings
    // of up to three of them give 1 + 11 + 121 + 1331 = 1464 values, enough to try each as first,
    // middle and last character. The length limits of 50 and 253 are out of reach here and are
    // covered by the tables above.
    const std::string alphabet = "aZ09.-_+/= ";
    std::vector<std::string> values = {""};
    for (int len = 1; len <= 3; ++len) {
        // New strings are gathered apart, since appending to values while looping over it would
        // invalidate the loop's iterators. Only strings of length len - 1 are extended; extending
        // the shorter ones again would produce duplicates.
        std::vector<std::string> next;
        for (const std::string& v : values)
            if (v.size() == static_cast<std::size_t>(len - 1))
                for (char c : alphabet) next.push_back(v + c);
        values.insert(values.end(), next.begin(), next.end());
    }
    for (const std::string& v : values) {
        Text t = l::widen(v);
        EXPECT_EQ(l::host_shape(t), std::regex_match(v, host)) << v;
        EXPECT_EQ(l::attribute_shape(t), std::regex_match(v, attr)) << v;
        EXPECT_EQ(l::ca_line_shape(t), std::regex_match(v, line)) << v;
    }
}

// The text is split at each kind of line end, each line is stripped, empty lines are dropped, and
// the rest is joined with single line feeds and none at the end. Input of nothing but white space
// therefore becomes the empty text.
TEST(NormaliseCaCertificate, LinesStrippedAndJoined) {
    struct Case { Text in, out; };
    // The literal with the control characters is broken after \x1c and \x1d because a hex escape
    // takes in all hex digits that follow: the letters e and f would otherwise become part of the
    // escape.
    const Case cases[] = {
        {U"", U""},
        {U"\r\n \t\r\n\u3000", U""},
        {U"  -----BEGIN CERTIFICATE-----\r\n\tMIIB\r\n\r\n  q0s=  \r\n-----END CERTIFICATE-----\r\n",
         U"-----BEGIN CERTIFICATE-----\nMIIB\nq0s=\n-----END CERTIFICATE-----"},
        {U"a\rb\vc\fd\x1c" U"e\x1d" U"f\x1eg\u0085h\u2028i\u2029j", U"a\nb\nc\nd\ne\nf\ng\nh\ni\nj"},
        {U"\u00a0a\u1680\u2000\u200a\u202f\u205f\x1f", U"a"},
        {U"a\u200bb", U"a\u200bb"},  // a zero-width space is no white space for the host
        {U"a\n\nb\n", U"a\nb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(l::normalise_ca_certificate(c.in), c.out) << l::to_utf8(c.in);
        // A normalised text put through again must come out unchanged, so it does not matter
        // whether a value has been normalised before.
        EXPECT_EQ(l::normalise_ca_certificate(c.out), c.out) << l::to_utf8(c.in);
    }
}

// The value is judged in its normal form, so blanks and CRLF do no harm and white space alone
// counts as no certificate. Framing looks at the first and last line, balance compares the number
// of BEGIN and END lines, and body looks at the lines between. One BEGIN with two ENDs is framed
// correctly but fails the balance.
TEST(CaCertificateProblem, FramingBalanceBody) {
    using P = l::CaProblem;
    const Text B = U"-----BEGIN CERTIFICATE-----", E = U"-----END CERTIFICATE-----";
    struct Case { Text value; P problem; };
    const Case cases[] = {
        {U"", P::none},
        {U" \n\t ", P::none},
        {kCert, P::none},
        {U"  " + B + U"\r\n  MIIB\r\n" + E + U"\r\n", P::none},
        {kCert + U"\n" + kCert, P::none},                          // a chain
        {B + U"\n" + B + U"\nAAAA\nBBBB\n" + E + U"\n" + E, P::none},  // order is not examined
        {B, P::framing},
        {B + U"\nMIIB", P::framing},
        {U"my CA\n" + kCert, P::framing},
        {kCert + U"\nthanks", P::framing},
        {U"-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n-----END TRUSTED CERTIFICATE-----", P::framing},
        {B + U"\nMIIB\n" + E + U"\n" + E, P::balance},
        {B + U"\nMI IB\n" + E, P::body},
        {B + U"\nProc-Type: 4,ENCRYPTED\nMIIB\n" + E, P::body},
        {B + U"\nMIIB-\n" + E, P::body},
    };
    for (const Case& c : cases) EXPECT_EQ(l::ca_certificate_problem(c.value), c.problem) << l::to_utf8(c.value);
    EXPECT_EQ(l::ca_message(P::framing),
              "This does not look like a certificate. It should start with -----BEGIN CERTIFICATE----- and end with "
              "-----END CERTIFICATE-----.");
}

namespace {

// A record that passes all checks. Each test takes a fresh copy and spoils only the fields it is
// about, so an unexpected message points at the changed field.
l::SettingsView good() {
    l::SettingsView s;
    s.org_id_is_integer = true;
    s.security = l::Security::ldaps;
    s.server_host = U"ldap.example.test";
    s.port_in_range = true;
    s.bind_dn = U"cn=search,ou=svc,dc=example,dc=test";
    s.bind_password = U"s3cret";
    s.search_base = U"ou=people,dc=example,dc=test";
    s.username_attribute = U"uid";
    s.verify_certificate = true;
    s.ca_certificate = kCert;
    return s;
}

// Begins with the colon so that the label of any of the three checked fields can be put in front.
const std::string kUnsafe =
    ": Contains a character that is not supported yet: quotes, backslashes, $, %, braces, backticks or line "
    "breaks. The RADIUS server's configuration files would misread them.";

}  // namespace

TEST(SettingsProblems, SoundRecordPasses) { EXPECT_TRUE(l::settings_problems(good()).empty()); }

// An empty field gives exactly one message: the shape checks accept the empty text, so no second
// complaint about allowed characters follows.
TEST(SettingsProblems, EmptyTextsGiveSixMessagesInOrder) {
    l::SettingsView s = good();
    s.server_host = s.bind_dn = s.bind_password = s.search_base = s.username_attribute = s.ca_certificate = U"";
    EXPECT_EQ(l::settings_problems(s), (std::vector<std::string>{
                                          "No directory server name.",
                                          "Search account DN is empty.",
                                          "Search account password is empty.",
                                          "Where to look for users is empty.",
                                          "No username attribute.",
                                          "Certificate checking is on but no CA certificate was supplied.",
                                      }));
}

TEST(SettingsProblems, EveryStepReportsAndAllAreCollected) {
    l::SettingsView s = good();
    s.org_id_is_integer = false;
    s.security = l::Security::other;
    // The trailing line feed breaks the host shape and also keeps the value from being an IP
    // literal, so only the shape message appears, although the unknown security value counts as
    // secured.
    s.server_host = U"192.0.2.1\n";
    s.port_in_range = false;
    s.bind_dn = U"cn=o'brien";
    s.bind_password = U"pa$$";
    s.search_base = U"ou=${confdir}";
    s.username_attribute = U"u_id";
    // Normalises to the single line junk. That is not empty, so the framing message is due and not
    // the one about a missing CA certificate.
    s.ca_certificate = U"  \n junk\n";
    EXPECT_EQ(l::settings_problems(s),
              (std::vector<std::string>{
                  "Internal error: the Organization id is not a number.",
                  "Unknown connection security setting.",
                  "Server name: Use only letters, numbers, dots and hyphens - for example ldap.example.com.",
                  "The port must be a number from 1 to 65535.",
                  "Search account DN" + kUnsafe,
                  "Search account password" + kUnsafe,
                  "Where to look for users" + kUnsafe,
                  "Username attribute: Use only letters, numbers and hyphens, starting with a letter - for example "
                  "uid or sAMAccountName.",
                  "CA certificate: This does not look like a certificate. It should start with -----BEGIN "
                  "CERTIFICATE----- and end with -----END CERTIFICATE-----.",
              }));
}

// Steps 7 and 8: which combinations of security and checking ask for a name and a CA text.
TEST(SettingsProblems, AddressAndCaRulesFollowSecurityAndChecking) {
    const std::string addr = "The server is given as an IP address, but a certificate is issued to a name.";
    const std::string no_ca = "Certificate checking is on but no CA certificate was supplied.";
    struct Case { l::Security security; bool verify; Text ca; std::vector<std::string> expected; };
    // The name and CA rules apply only when the connection is secured and checking is on; with
    // either missing, an address and an empty CA text are fine. A CA text that is present is
    // examined in any case, as the last row shows with both switched off.
    const Case cases[] = {
        {l::Security::none, true, U"", {}},
        {l::Security::ldaps, false, U"", {}},
        {l::Security::starttls, true, U"", {addr, no_ca}},
        {l::Security::ldaps, true, U" \r\n ", {addr, no_ca}},  // normalises to nothing: no CA problem either
        {l::Security::ldaps, true, kCert, {addr}},
        {l::Security::none, false, U"garbage", {"CA certificate: " + std::string(l::kCaFramingMessage)}},
    };
    for (const Case& c : cases) {
        l::SettingsView s = good();
        s.server_host = U"192.0.2.1";
        s.security = c.security;
        s.verify_certificate = c.verify;
        s.ca_certificate = c.ca;
        EXPECT_EQ(l::settings_problems(s), c.expected) << static_cast<int>(c.security) << c.verify;
    }
    l::SettingsView other = good();
    other.security = l::Security::other;  // an unknown value counts as secured
    other.ca_certificate = U"";
    EXPECT_EQ(l::settings_problems(other),
              (std::vector<std::string>{"Unknown connection security setting.", no_ca}));
}

// Emptiness is judged without trimming, so a DN of three spaces passes. An attribute that is not
// text gets the shape message even though its text is empty; it must not be reported as merely
// missing.
TEST(SettingsProblems, SpacesAreNotEmptyAndAttributeOfAnotherKindIsRefused) {
    l::SettingsView s = good();
    s.bind_dn = U"   ";
    s.username_attribute_is_text = false;
    s.username_attribute = U"";
    EXPECT_EQ(l::settings_problems(s),
              (std::vector<std::string>{"Username attribute: " + std::string(l::kAttributeMessage)}));
}

TEST(Utf8, RoundTripKeepsLoneSurrogates) {
    const Text t = U"a\u00e9\u20ac\U0001F600" + Text(1, char32_t(0xD800)) + U"z";
    EXPECT_EQ(l::to_utf8(t), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80z");
    EXPECT_EQ(l::from_utf8(l::to_utf8(t)), t);
    // In turn: a byte that can never start a character, a lead byte without its follower, an
    // overlong form of NUL, a three-byte character cut short, and a value of 0x110000, one past
    // the last code point.
    for (std::string bad : {"\xff", "\xc3", "\xc0\x80", "\xe2\x82", "\xf4\x90\x80\x80"})
        EXPECT_THROW(l::from_utf8(bad), std::invalid_argument) << bad;
}
