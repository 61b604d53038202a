// The connection test's argument list and the wording of the tools' outcomes and of the
// diagnosis.
#include "core/ldap/wording.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace l = core::ldap;
using l::Text;

namespace {

// ASCII word characters plus every letter above ASCII that the cases use.
bool word(char32_t c) {
    // The wording code takes this test as a parameter, so the cases here decide what counts as a
    // word boundary. U+00E9 is the one letter above ASCII accepted; a new case that puts another
    // accented letter next to "data" must add it here, or a boundary would appear where the case
    // expects none.
    return c == U'_' || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'\u00e9';
}

// Keeps just the sentence and drops the rule, for checks where the wording alone matters.
Text message(std::optional<long long> rc, const Text& err, const Text& out = U"", const Text& host = U"ldap.example.test") {
    return l::ldap_error_message(rc, err, out, host, word).message;
}

// The expected texts are narrow constants while the results are 32-bit strings, so the constants
// are widened before they are compared.
Text w(std::string_view s) { return l::widen(s); }

}  // namespace

TEST(Ldapsearch, ArgumentLists) {
    // The last argument switches StartTLS on. The third is the path of a password file, handed
    // over with -y, so the password itself is not in the argument list.
    std::vector<Text> plain = l::ldapsearch_args(U"ldap://h:389", U"cn=s", U"/tmp/x/pw", U"dc=t", false);
    // The whole vector is compared, so order and count matter as well as content: the options come
    // first, then the filter, then the one attribute asked for.
    EXPECT_EQ(plain, (std::vector<Text>{U"ldapsearch", U"-x", U"-H", U"ldap://h:389", U"-D", U"cn=s", U"-y",
                                        U"/tmp/x/pw", U"-b", U"dc=t", U"-s", U"base", U"-l", U"10", U"-o",
                                        U"nettimeout=5", U"(objectClass=*)", U"dn"}));
    std::vector<Text> tls = l::ldapsearch_args(U"ldap://h:389", U"cn=s", U"/tmp/x/pw", U"dc=t", true);
    // One more than the 18 entries of the plain list. ASSERT ends the test here on a wrong size,
    // because the indexing below would otherwise read past the end.
    ASSERT_EQ(tls.size(), 19u);
    EXPECT_EQ(tls[15], U"nettimeout=5");
    // The extra argument sits between the last option and the filter, since ldapsearch takes what
    // follows the filter as attribute names. With the doubled Z the search goes on only if
    // StartTLS succeeds; a single Z would let it continue unencrypted.
    EXPECT_EQ(tls[16], U"-ZZ");
    EXPECT_EQ(tls[17], U"(objectClass=*)");
}

TEST(LastLine, LastNonBlankLineStripped) {
    struct Case { Text in, out; };
    // Empty input and input of nothing but blanks both give the fallback text, never an empty
    // string. In the third case the blank lines at the end are skipped and the leading tab is
    // stripped. In the last one U+2028 must not survive in the result, so it counts as a break or
    // a blank just as the ASCII ones do.
    const Case cases[] = {
        {U"", U"no details given"},
        {U"\n  \n\t\n", U"no details given"},
        {U"ldap_bind: Invalid credentials (49)\n\tadditional info: 80090308: data 52e  \n   \n",
         U"additional info: 80090308: data 52e"},
        {U"one\r\ntwo\u2028  ", U"two"},
    };
    for (const Case& c : cases) EXPECT_EQ(l::last_line(c.in), c.out);
}

TEST(LdapErrorMessage, RulesInOrder) {
    using R = l::Rule;
    // These are positions in the reasons table, so reordering it changes what the cases expect.
    // Entry 8 answers "data 775"; entry 0 is also what a refused bind gets when its text holds no
    // usable code.
    const Text locked = w(l::kAdBindReasons[8].second), rejected = w(l::kAdBindReasons[0].second);
    struct Case { std::optional<long long> rc; Text err, out; Text expected; R rule; };
    // Order matters where a text fits several rules. Exit code 49 with both "certificate verify
    // failed" and "invalid credentials" must end as a certificate problem, so that rule comes
    // before the credentials one. Either the exit code or the text is enough for a rule: 7 with
    // "INVALID CREDENTIALS" is still a credentials failure, and "result: 32" in the output counts
    // although the exit code is 1. For "data 52g data 773" the search passes over "52g", which is
    // not three hex digits, and settles on 773.
    const Case cases[] = {
        {255, U"ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)", U"", w(l::kMsgCantContact), R::cant_contact},
        {1, U"ldap_start_tls: Can't contact LDAP server (-1)", U"", w(l::kMsgStarttlsWrongPort), R::starttls_contact},
        {1, U"LDAP_START_TLS: CAN'T CONTACT LDAP SERVER", U"", w(l::kMsgStarttlsWrongPort), R::starttls_contact},
        {49, U"ldap_bind: Invalid credentials (49)\n\tadditional info: 80090308: LdapErr: DSID-0C09044E, "
             U"comment: AcceptSecurityContext error, data 775, v4563",
         U"", locked, R::credentials},
        {49, U"ADDITIONAL INFO: DATA 775, V4563", U"", locked, R::credentials},
        {49, U"data 568, v4563", U"", rejected, R::credentials},
        {49, U"ldap_bind: Invalid credentials (49)", U"", rejected, R::credentials},
        {49, U"data 7750", U"", rejected, R::credentials},          // four hex digits: no word boundary
        {49, U"xdata 775", U"", rejected, R::credentials},          // no boundary before "data"
        {49, U"\u00e9data 775", U"", rejected, R::credentials},     // a letter above ASCII is a word character
        {49, U"data 775\u00e9", U"", rejected, R::credentials},
        {49, U"(data 525)", U"", w(l::kAdBindReasons[1].second), R::credentials},
        {49, U"data 52g data 773", U"", w(l::kAdBindReasons[7].second), R::credentials},  // the first match
        {7, U"ldap_bind: INVALID CREDENTIALS (49)", U"", rejected, R::credentials},
        {49, U"TLS: certificate verify failed: invalid credentials", U"",
         w("The directory's certificate could not be checked: TLS: certificate verify failed: invalid credentials"),
         R::certificate},
        {-1, U"certificate verify failed (unable to get local issuer certificate)", U"", w(l::kMsgWrongCa), R::certificate},
        {-1, U"certificate verify failed (certificate has expired)", U"", w(l::kMsgCertExpired), R::certificate},
        {-1, U"TLS: hostname does not match CN in peer certificate", U"", l::msg_name_mismatch(U"ldap.example.test"),
         R::certificate},
        {-1, U"certificate verify failed\n  reason: certificate revoked  \n", U"",
         w("The directory's certificate could not be checked: reason: certificate revoked"), R::certificate},
        {32, U"", U"", w(l::kMsgBaseNotFound), R::base_not_found},
        {1, U"", U"# search result\nresult: 32 No such object\n", w(l::kMsgBaseNotFound), R::base_not_found},
        {50, U"", U"", w(l::kMsgNoAccess), R::no_access},
        {1, U"Insufficient access (50)", U"", w(l::kMsgNoAccess), R::no_access},
        {4, U"", U"", w("The directory test failed: no details given"), R::other},
        {1, U"ldap_start_tls: Connect error (-11)\n\tadditional info: (unknown error code)\n", U"",
         w("The directory test failed: additional info: (unknown error code)"), R::other},
        {std::nullopt, U"", U"", w("The directory test failed: no details given"), R::other},
    };
    for (const Case& c : cases) {
        // The same host is used in every case, so a name mismatch can be compared with the
        // sentence built for that host.
        l::Wording got = l::ldap_error_message(c.rc, c.err, c.out, U"ldap.example.test", word);
        EXPECT_EQ(got.message, c.expected) << l::to_utf8(c.err);
        // The rule is checked apart from the sentence, as the right words could otherwise come
        // from the wrong branch. The failing input is printed as UTF-8 because a 32-bit string is
        // not readable in the test log.
        EXPECT_EQ(got.rule, c.rule) << l::to_utf8(c.err);
    }
    // An empty host name is replaced by "the server", so the sentence never quotes an empty name.
    EXPECT_EQ(message(-1, U"hostname does not match", U"", U""), l::msg_name_mismatch(U"the server"));
}

TEST(NeedsDiagnosis, OnlyWhenTheBindCouldNotContact) {
    EXPECT_TRUE(l::needs_diagnosis(U"ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)"));
    // The text is matched without regard to case, as it is in the error wording.
    EXPECT_TRUE(l::needs_diagnosis(U"CAN'T CONTACT LDAP SERVER"));
    // The same phrase after ldap_start_tls asks for no diagnosis: ldap_error_message already has a
    // wording of its own for it, about the wrong port.
    EXPECT_FALSE(l::needs_diagnosis(U"ldap_start_tls: Can't contact LDAP server (-1)"));
    EXPECT_FALSE(l::needs_diagnosis(U"ldap_bind: Invalid credentials (49)"));
    EXPECT_FALSE(l::needs_diagnosis(U""));
}

TEST(CertificateProblem, CodesAndTexts) {
    const Text host = U"ldap.example.test";
    struct Case { std::optional<long long> code; Text text; std::optional<Text> out; };
    // A code or a phrase can each decide alone, and the code may be absent. With code 10 and the
    // text "self signed" the wrong-CA wording wins over the expired one, so the rules are tried
    // one after another on both inputs, not the code first and the text second. Code 23 has no
    // wording here and yields no value, which leaves the choice of words to the caller.
    const Case cases[] = {
        {18, U"", w(l::kMsgWrongCa)},  {19, U"", w(l::kMsgWrongCa)},  {20, U"", w(l::kMsgWrongCa)},
        {21, U"", w(l::kMsgWrongCa)},  {62, U"", l::msg_name_mismatch(host)},
        {10, U"", w(l::kMsgCertExpired)}, {9, U"", w(l::kMsgCertNotYet)},
        {std::nullopt, U"Self Signed certificate", w(l::kMsgWrongCa)},
        {std::nullopt, U"self-signed certificate in certificate chain", w(l::kMsgWrongCa)},
        {std::nullopt, U"Hostname mismatch, certificate is not valid for 'x'", l::msg_name_mismatch(host)},
        {std::nullopt, U"certificate is not yet valid", w(l::kMsgCertNotYet)},
        {10, U"self signed", w(l::kMsgWrongCa)},  // the first rule that matches
        {23, U"certificate revoked", std::nullopt},
        {std::nullopt, U"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(l::certificate_problem(c.code, c.text, host), c.out) << l::to_utf8(c.text);
    // The cases above compare the mismatch wording with the function that builds it, so this is
    // the check that pins the actual sentence.
    EXPECT_EQ(l::msg_name_mismatch(U"10.0.0.5"),
              U"The directory's certificate is not issued to the name '10.0.0.5'. Enter the server name exactly as it "
              U"appears on its certificate - usually its full DNS name, such as ldap.example.com.");
}

TEST(Diagnosis, Sentences) {
    using F = l::Failure;
    const Text h = U"ldap.example.test";
    // Shared by the refused and the timed-out case, so the two cannot drift apart.
    const Text UNREACHED = U"Could not reach a directory at ldap.example.test on port 636: the connection was refused or "
                           U"not answered in time. Check the server name, the port (usually 636 for LDAPS, or 389 for "
                           U"StartTLS or no encryption) and any firewall.";
    struct Case { F f; Text out; };
    const Case cases[] = {
        {F::resolve, U"The server name 'ldap.example.test' could not be found. Check the spelling, and that this server "
                     U"can look it up (its DNS settings, or an entry in /etc/hosts)."},
        // a closed port and a silent one read alike
        {F::refused, UNREACHED},
        {F::connect_timeout, UNREACHED},
        {F::connect_error, U"Could not connect to ldap.example.test on port 636: Network is unreachable."},
        {F::handshake_timeout, U"ldap.example.test accepted the connection on port 636 but did not complete an encrypted "
                               U"handshake within 5 seconds. Check this is the LDAPS port (usually 636)."},
        {F::not_tls, U"ldap.example.test answered on port 636, but not with an encrypted LDAPS connection. LDAPS normally "
                     U"uses port 636; port 389 is for StartTLS or no encryption."},
    };
    // Every failure gets the same arguments and uses those it needs. The seconds show up only for
    // the handshake timeout and the system's detail only for the connect error, where the sentence
    // adds its own full stop; the unresolved name mentions no port at all.
    for (const Case& c : cases)
        EXPECT_EQ(l::diagnosis_sentence(c.f, h, U"636", U"5", U"Network is unreachable"), c.out);
    EXPECT_EQ(l::timeout_message(U"25"), U"The directory did not answer within 25 seconds.");
}
