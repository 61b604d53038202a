// The directory password check's filter escaping, LDIF reading, argument lists and bind wording,
// and the directory status rows.
#include "core/directory/check.hpp"
#include "core/directory/ldif.hpp"
#include "core/directory/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace d = core::directory;

namespace {
std::u32string u32(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }
// Decides what is a word character for ad_subcode, which takes this function as an argument.
// Everything from 0x80 up counts as one, so U+00E9 directly before "data" prevents a match.
bool ascii_word(char32_t c) {
    return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c >= 0x80;
}
}  // namespace

TEST(DirectoryFilter, EscapesTheFiveCharactersOnly) {
    // The row with a NUL passes its length, 8, because a std::string built from the bare literal
    // would end at "nul" and the \00 escape would go untested. In "alice)(uid=*" the parentheses
    // and the star are escaped while the equals sign stays.
    const struct {
        std::string value, escaped;
    } cases[] = {
        {"alice", "alice"},
        {"*", "\\2a"},
        {"a*b(c)\\", "a\\2ab\\28c\\29\\5c"},
        {"alice)(uid=*", "alice\\29\\28uid=\\2a"},
        {std::string("nul\0here", 8), "nul\\00here"},
        {"J\xc3\xb6rg M\xc3\xbcller", "J\xc3\xb6rg M\xc3\xbcller"},  // non-ASCII stays as it is
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(d::escape_filter_value(c.value), c.escaped) << c.value;
    // The attribute is escaped as well: a stored "uid)(objectClass=*" cannot widen the search.
    EXPECT_EQ(d::user_filter("uid", "a*b(c)\\"), "(uid=a\\2ab\\28c\\29\\5c)");
    // The attribute's own parentheses and star become \29, \28 and \2a, so the only bare
    // parentheses are the outer pair that user_filter adds.
    EXPECT_EQ(d::user_filter("uid)(objectClass=*", "alice"), "(uid\\29\\28objectClass=\\2a=alice)");
}

// parse_dns takes a line as a DN only if it begins with exactly "dn: " or "dn:: ", after folded
// lines have been joined. A line break followed by one blank is a fold, and both are dropped, so
// "exa\n mple" reads "example".
TEST(DirectoryLdif, DistinguishedNamesOfToolOutput) {
    using V = std::vector<std::string>;
    // In the folded base64 row the break comes after 17 characters, inside a group of four, so the
    // lines must be joined before decoding; either half alone would not decode to the name. The
    // row with "cn: dn: y" shows that "dn: " inside another attribute's value starts no entry.
    const struct {
        const char* what;
        std::string ldif;
        V dns;
    } cases[] = {
        {"empty output", "", {}},
        {"one entry", "dn: uid=alice,ou=people,dc=example,dc=test\n\n", {"uid=alice,ou=people,dc=example,dc=test"}},
        {"folded over two lines", "dn: uid=alice,ou=people,dc=exa\n mple,dc=test\n", {"uid=alice,ou=people,dc=example,dc=test"}},
        {"folded over three, CR LF ends", "dn: uid=a\r\n b\r\n c\r\n\r\n", {"uid=abc"}},
        {"CR ends", "dn: one\r\rdn: two\r", {"one", "two"}},
        {"base64, folded", "dn:: Y249SsO2cmcsb3U9c\n GVvcGxl\n", {"cn=J\xc3\xb6rg,ou=people"}},
        {"attributes, blank lines and lines without a colon", "dn: x\nuid: x\n\njust text\ncn: dn: y\n", {"x"}},
        {"other spellings are no DN", "DN: a\ndn:b\ndn::c\n dn: d\n", {}},
        {"first line folded stands alone", " dn: lead\ndn: next\n", {"next"}},
        {"duplicates kept", "dn: a\n\ndn: a\n", {"a", "a"}},
        {"no final line break", "dn: last", {"last"}},
        {"empty base64", "dn:: \n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(d::parse_dns(c.ldif), c.dns) << c.what;
}

// Unlike the "dn" key, the attribute name is compared without regard to case, and the blank after
// the colon is optional: "uid:b" gives "b", while "dn:b" is no DN.
TEST(DirectoryLdif, ValuesOfTheUserNameAttribute) {
    using V = std::vector<std::string>;
    // Blanks before a value are dropped and those after it are kept, so "uid:   a b " gives "a b
    // ". A name must match whole: neither "uidNumber" nor "uid;lang-de" counts as "uid".
    const struct {
        const char* what;
        std::string ldif;
        V values;
    } cases[] = {
        {"one value", "dn: uid=alice,ou=p\nuid: alice\n\n", {"alice"}},
        {"several, in order", "dn: x\nuid: alice\ncn: Alice\nuid: Alice.L\n", {"alice", "Alice.L"}},
        {"the name in another case", "dn: x\nUID: alice\nuId: b\n", {"alice", "b"}},
        {"base64, folded", "dn: x\nuid:: SsO2\n cmc=\n", {"J\xc3\xb6rg"}},
        {"blanks after the colon", "dn: x\nuid:   a b \nuid:b\n", {"a b ", "b"}},
        {"another attribute or options", "dn: x\nuidNumber: 5\nuid;lang-de: a\nmail: uid: a\n", {}},
        {"no value readable", "dn: x\n\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<d::Entry> entries = d::parse_entries(c.ldif, "uid");
        // An entry without a readable value is still an entry with an empty list. The check is an
        // ASSERT because the next line indexes entries[0], which must exist.
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].values, c.values) << c.what;
    }
    // Each entry its own values; lines before the first entry belong to none.
    std::vector<d::Entry> two = d::parse_entries("uid: stray\ndn: a\nuid: a\n\ndn:: Yg==\nuid: b\n", "uid");
    // The stray uid line before the first DN makes no entry of its own, so the count is two.
    // "Yg==" is base64 for "b", which makes the second entry start at a "dn::" line.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].dn, "a");
    EXPECT_EQ(two[0].values, V{"a"});
    EXPECT_EQ(two[1].dn, "b");
    EXPECT_EQ(two[1].values, V{"b"});
    // The star is outside the base64 alphabet. The error appears because uid is the attribute
    // asked for; asking for cn on the same text leaves that value undecoded and returns the entry.
    EXPECT_THROW(d::parse_entries("dn: a\nuid:: Y24*\n", "uid"), d::LdifError);
    EXPECT_EQ(d::parse_entries("dn: a\nuid:: Y24*\n", "cn").size(), 1u);  // another attribute's is not read
}

// is_user compares the name with the entry's attribute values byte for byte. The DN takes no part
// in the comparison.
TEST(DirectoryCheck, TheUserIsTheEntryOfExactlyThatName) {
    const d::Entry alice{"uid=alice,ou=p", {"alice", "Alice.L"}};
    for (std::string_view name : {"alice", "Alice.L"}) EXPECT_TRUE(d::is_user(alice, name)) << name;
    // Each of these differs from a stored value by case, by a blank at one end, by being empty, or
    // by being the DN instead of a value. A looser comparison would accept some of them.
    for (std::string_view name : {"ALICE", "Alice", "alice ", " alice", "alice.l", "", "uid=alice,ou=p"})
        EXPECT_FALSE(d::is_user(alice, name)) << name;
    // An entry with no values matches nobody, even though its DN contains the name.
    EXPECT_FALSE(d::is_user(d::Entry{"uid=a", {}}, "a"));
    EXPECT_TRUE(d::is_user(d::Entry{"cn=j", {"J\xc3\xb6rg"}}, "J\xc3\xb6rg"));
    // C3 96 is the capital letter of C3 B6, so case also counts outside ASCII.
    EXPECT_FALSE(d::is_user(d::Entry{"cn=j", {"J\xc3\xb6rg"}}, "J\xc3\x96rg"));
}

// A "dn::" value can fail in two stages, and the error's kind tells which: base64 when the text
// does not decode, utf8 when it decodes to bytes that are not valid UTF-8.
TEST(DirectoryLdif, UndecodableValuesAreErrors) {
    // "Y24" has three characters where base64 needs a multiple of four, and the blank in "Y24 9"
    // is an error instead of being skipped. The utf8 rows decode without trouble: "wK8=" gives C0
    // AF, a two-byte spelling of a slash that UTF-8 forbids, and "4oI=" gives E2 82, the first two
    // bytes of a three-byte character.
    const struct {
        const char* what;
        std::string ldif;
        d::LdifError::Kind kind;
    } cases[] = {
        {"character outside the alphabet", "dn:: Y24*\n", d::LdifError::Kind::base64},
        {"missing padding", "dn:: Y24\n", d::LdifError::Kind::base64},
        {"padding inside", "dn:: Y2==Y249\n", d::LdifError::Kind::base64},
        {"a blank inside", "dn:: Y24 9\n", d::LdifError::Kind::base64},
        {"Latin-1 bytes", "dn:: 6Q==\n", d::LdifError::Kind::utf8},                 // 0xE9
        {"a surrogate's bytes", "dn:: 7aCA\n", d::LdifError::Kind::utf8},           // ED A0 80
        {"overlong slash", "dn:: wK8=\n", d::LdifError::Kind::utf8},               // C0 AF
        {"cut short", "dn:: 4oI=\n", d::LdifError::Kind::utf8},                    // E2 82
    };
    for (const auto& c : cases) {
        // A hand-written try block is used because EXPECT_THROW checks the type alone, and the
        // kind has to be compared too. ADD_FAILURE records a missing error without leaving the
        // loop, so the remaining rows still run.
        try {
            d::parse_dns(c.ldif);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const d::LdifError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.what;
        }
    }
}

// first_invalid_utf8 reports the byte offset of the first fault, how many bytes belong to it, and
// a reason worded as Python's UTF-8 decoder words it.
TEST(DirectoryLdif, Utf8FaultPositions) {
    // The length counts the bytes that were still a valid beginning. In F0 90 41 the first two
    // could start a character and 41 breaks it, so the length is 2. In F4 90 80 80 the second byte
    // is already wrong, since F4 allows at most 8F there, so the length is 1.
    const struct {
        std::string bytes;
        std::size_t at, length;
        std::string reason;
    } cases[] = {
        {"ok \xc3\xa9 \xf0\x9f\x98\x80", d::kAllUtf8, 0, ""},
        {"a\xff", 1, 1, "invalid start byte"},
        {"a\xe2\x82", 1, 2, "unexpected end of data"},
        {"\xe2\x41", 0, 1, "invalid continuation byte"},
        {"\xf0\x90\x41", 0, 2, "invalid continuation byte"},
        {"\xf4\x90\x80\x80", 0, 1, "invalid continuation byte"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        d::Utf8Fault f = d::first_invalid_utf8(c.bytes);
        EXPECT_EQ(f.at, c.at) << c.bytes;
        // For valid text only the position is compared; the length and reason in that row are
        // fillers.
        if (f.at == d::kAllUtf8) continue;
        EXPECT_EQ(f.length, c.length) << c.bytes;
        EXPECT_EQ(f.reason, c.reason) << c.bytes;
    }
}

// Whole vectors are compared, so the order of the arguments is fixed as well as their content. The
// password appears only as the path of a file given to -y, never as an argument itself.
TEST(DirectoryCheck, ArgumentListsPutStartTlsAfterTheNetworkTimeout) {
    using V = std::vector<std::string>;
    // With StartTLS on, -ZZ comes after "-o nettimeout=5" and before the filter. The filter and
    // the attribute must stay last and in this order, because ldapsearch reads its first operand
    // as the filter and the following ones as attributes to return.
    EXPECT_EQ(d::search_args("ldap://h:389", "cn=s", "/t/pw", "ou=p", true, "(uid=a)", "uid"),
              (V{"ldapsearch", "-x", "-LLL", "-H", "ldap://h:389", "-D", "cn=s", "-y", "/t/pw", "-b", "ou=p", "-s",
                 "sub", "-l", "10", "-o", "nettimeout=5", "-ZZ", "(uid=a)", "uid"}));
    EXPECT_EQ(d::bind_args("ldaps://h:636", "uid=a", "/t/userpw", false),
              (V{"ldapwhoami", "-x", "-H", "ldaps://h:636", "-D", "uid=a", "-y", "/t/userpw", "-o", "nettimeout=5"}));
    // ldapwhoami gets no operands here, so -ZZ is the very last argument; without StartTLS, as
    // above, the list ends at the timeout.
    EXPECT_EQ(d::bind_args("ldap://h:389", "uid=a", "/t/userpw", true).back(), "-ZZ");
    // The name goes into the message as it was typed. Filter escaping belongs to the search alone
    // and must not show up in text for people.
    EXPECT_EQ(d::with_name(d::kMsgNotFound, "a*b(c)\\"),
              "The directory has no user called 'a*b(c)\\' in the search location.");
}

// ad_subcode looks for "data", a blank and three hexadecimal digits, with no word character
// directly before or after. The rows give the text already in lower case.
TEST(DirectoryCheck, BindSubCodes) {
    // In "x data 12z data 701" the first "data" fails because z is no hexadecimal digit, and the
    // scan goes on to 701. The comma after 52f ends the code properly, while the fourth digit in
    // 7750 does not.
    const struct {
        const char* low;
        std::optional<std::string> code;
    } cases[] = {
        {"ldap_bind: invalid credentials (49)\n\tadditional info: 80090308: ldaperr: dsid-0c09042a, comment: "
         "acceptsecuritycontext error, data 775, v3839",
         "775"},
        {"data 52e", "52e"},
        {"data 52f,", "52f"},           // a code that the table lacks
        {"data 7750", std::nullopt},    // no boundary after the third digit
        {"metadata 775", std::nullopt}, // no boundary before "data"
        {"data 77", std::nullopt},
        {"data 77g", std::nullopt},
        {"x data 12z data 701", "701"}, // the first match counts
        {"invalid credentials (49)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(d::ad_subcode(u32(c.low), ascii_word), c.code) << c.low;
    // A word character of the host's tables before "data" is no boundary.
    EXPECT_EQ(d::ad_subcode(U"\u00e9data 775", ascii_word), std::nullopt);
    EXPECT_EQ(d::user_bind_reason("775"),
              "The user's account is locked out in the directory, usually after too many wrong passwords.");
    // A code without a text of its own and a missing code fall back to the same wording as a wrong
    // password.
    EXPECT_EQ(d::user_bind_reason("52f"), "The password is not correct.");
    EXPECT_EQ(d::user_bind_reason(std::nullopt), "The password is not correct.");
    // Adding or removing a reason has to change this count as well.
    EXPECT_EQ(d::kUserBindReasons.size(), 9u);
}

namespace {
// Sets the process's time zone for one scope and puts the former one back at the end. The zone is
// shared by the whole process, so two of these must not overlap unless one is nested in the other.
struct Tz {
    explicit Tz(const char* zone) {
        const char* was = std::getenv("TZ");
        // The text is copied before setenv runs, because the pointer from getenv leads into the
        // environment and may no longer be valid after a change.
        if (was) saved = was;
        had = was != nullptr;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; changing the variable alone need not affect later
        // conversions to local time.
        tzset();
    }
    ~Tz() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    // Tells an unset TZ from one set to empty text, which the saved string alone cannot. The
    // destructor removes the variable in the first case and restores the empty text in the second.
    bool had = false;
};
}  // namespace

// local_when gives the local time and day for a count of seconds since the epoch, or nothing when
// the number cannot be a time. Each block lets its Tz end before the next zone is set.
TEST(DirectoryStatus, LocalWhen) {
    {
        Tz utc("UTC0");
        EXPECT_EQ(d::local_when(1709647407.9), "14:03:27 on 05 Mar");  // down to the whole second
        // The fraction is rounded down, not towards zero: -0.5 becomes -1, one second before the
        // epoch. Cutting it off would give 0 and thus 00:00:00 on 01 Jan.
        EXPECT_EQ(d::local_when(-0.5), "23:59:59 on 31 Dec");
        EXPECT_EQ(d::local_when(0), "00:00:00 on 01 Jan");
    }
    {
        // In a POSIX zone text the offset is what is added to local time to reach UTC, so -5:30
        // means five and a half hours ahead. 14:03:27 in UTC therefore reads 19:33:27.
        Tz india("<+0530>-5:30");
        EXPECT_EQ(d::local_when(1709647407), "19:33:27 on 05 Mar");
        // This moment is 18:30:00 on 31 Dec in UTC, so the day, the month and the year all change
        // with the zone.
        EXPECT_EQ(d::local_when(1735669800), "00:00:00 on 01 Jan");
    }
    // 9.3e18 is beyond a signed 64-bit integer, so it must be refused before conversion. 1e18 does
    // fit, but lies some 30 billion years ahead, and such a year does not fit the int that struct
    // tm holds.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       1e300, -1e300, 9.3e18, 1e18})
        EXPECT_EQ(d::local_when(bad), std::nullopt) << bad;
}

// status_row turns the facts into a state, a headline, a detail text and whether a time is shown.
// Each set of facts below changes one or two fields of an earlier one, so a row shows which fact
// decides.
TEST(DirectoryStatus, Rows) {
    using E = d::StatusFacts::Entry;
    const double now = 1'000'000;
    // The two arguments use different scales: marker_age is seconds before now, while report is a
    // point in time. facts(119, now - 200) thus puts the marker 81 seconds after the report, which
    // makes the settings pending.
    auto facts = [&](std::optional<double> marker_age, std::optional<double> report) {
        d::StatusFacts f;
        f.now = now;
        if (marker_age) f.marker = now - *marker_age;
        f.report = report;
        return f;
    };
    const std::string before = "bad bind DN.";
    struct Case {
        const char* what;
        d::StatusFacts f;
        const char* state;
        const char* headline;
        std::string detail;
        bool when;
    };
    // The marker is 20 seconds older than the report, so the report already covers the saved
    // settings and its result counts.
    d::StatusFacts ok = facts(30, now - 10);
    ok.entry = E::object;
    ok.entry_ok = true;
    // Everything else still says success, so the row shows that a failed install outranks a good
    // entry.
    d::StatusFacts install = ok;
    install.install_failed = true;
    install.install_message = "The new configuration failed FreeRADIUS's own check, so the old files were put back.";
    // Without an install message the detail is just the fixed sentence, and the blank that joins
    // the two parts stays at its start.
    d::StatusFacts install_silent = ok;
    install_silent.install_failed = true;
    // With no message from the test, the detail begins with "The directory test failed." instead.
    // The lost case below supplies a message, which takes that place.
    d::StatusFacts kept = facts(std::nullopt, now - 10);
    kept.entry = E::object;
    kept.kept_previous = true;
    d::StatusFacts lost = kept;
    lost.kept_previous = false;
    lost.message = before;
    d::StatusFacts not_object = facts(std::nullopt, now - 10);
    not_object.entry = E::not_object;
    d::StatusFacts equal = facts(30, now - 30);  // marker at the report's time: not pending
    equal.entry = E::object;
    equal.entry_ok = true;
    const std::string applying = "This usually takes under a minute. This page refreshes by itself.";
    // The pairs at 119 and 120 seconds fix the limit: below 120 the settings are being applied,
    // from 120 on they are not. What follows then depends on the report: none at all gives "none",
    // an older one gives "stalled". A time is shown only in the rows where a result for the
    // organization is reported.
    const Case cases[] = {
        {"no report, marker 30 s", facts(30, std::nullopt), "applying", "Applying your settings...", applying, false},
        {"no report, marker 119 s", facts(119, std::nullopt), "applying", "Applying your settings...", applying, false},
        {"no report, marker 120 s", facts(120, std::nullopt), "none", "Not applied yet",
         "Your settings are saved, but the RADIUS server has not reported applying them.", false},
        {"no report, no marker", facts(std::nullopt, std::nullopt), "none", "Not applied yet",
         "Your settings are saved, but the RADIUS server has not reported applying them.", false},
        {"marker 119 s, newer than report", facts(119, now - 200), "applying", "Applying your settings...", applying, false},
        {"marker 120 s, newer than report", facts(120, now - 200), "stalled", "Could not confirm your settings were applied",
         "They were saved more than two minutes ago and the RADIUS server has not reported back. Ask whoever runs the "
         "server to check it.",
         false},
        {"report, no entry", facts(std::nullopt, now - 10), "none", "No result recorded yet",
         "The RADIUS server has not reported a result for your organization.", false},
        {"entry not an object", not_object, "none", "No result recorded yet",
         "The RADIUS server has not reported a result for your organization.", false},
        {"active", ok, "active", "Active", "Connected to your directory. Your subscribers are checked against it.", true},
        {"marker equal to report", equal, "active", "Active",
         "Connected to your directory. Your subscribers are checked against it.", true},
        {"install failed", install, "install_failed", "Your settings were NOT applied",
         install.install_message + " The RADIUS server is still using its previous configuration.", true},
        {"install failed without message", install_silent, "install_failed", "Your settings were NOT applied",
         " The RADIUS server is still using its previous configuration.", true},
        {"failed, kept, no message", kept, "failed_kept", "Your new settings were NOT applied",
         "The directory test failed. Your previous settings are still in force.", true},
        {"failed, not kept", lost, "failed_not_in_force", "LDAP is NOT active",
         before + " Until this is fixed, logins through your routers use local passwords only, so people who exist only "
                  "in your directory cannot log in.",
         true},
    };
    for (const Case& c : cases) {
        d::StatusRow r = d::status_row(c.f);
        EXPECT_EQ(r.state, c.state) << c.what;
        EXPECT_EQ(r.headline, c.headline) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        EXPECT_EQ(r.has_when, c.when) << c.what;
    }
}
