// Which values FreeRADIUS would send as typed, for each kind of attribute, and the messages.
#include "core/radius/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace r = core::radius;
using P = r::ValueProblem;
using K = r::ValueKind;
using namespace std::string_literals;

// The value is a std::string and not a C string because a row may hold a NUL byte: "nul\0x"s keeps
// all five characters, where a plain literal would end after "nul".
struct Case {
    K kind;
    std::string value;
    P expected;
};

// Some rows break more than one rule and so fix the order of the checks. "`5`" and "5\n" are no
// integers either, yet they report the back-quote and the control character; the double-quoted
// line1\nline2 holds a backslash, yet it reports the quotes. The kind's own rule therefore has to
// come after these.
TEST(RadiusValues, TableOfCases) {
    // The wrapping rules look at the ends only. An opening back-quote is enough, closed or not,
    // while quotes must stand at both ends of at least two characters, so "''" is refused and a
    // lone quote passes. A C1 control is the byte pair C2 80 to C2 9F: testing for single bytes
    // from 80 to 9F would also refuse the "Ü" above, which is C3 9C.
    const std::vector<Case> cases{
        // Sent as typed.
        {K::text, "gold", P::none},
        {K::text, "", P::none},
        {K::text, "198.51.100.0/29 0.0.0.0 1", P::none},
        {K::text, "2001:db8::/48 :: 1", P::none},
        {K::text, "inner`quote`", P::none},
        {K::text, "\"", P::none},       // a lone quote is sent as it is
        {K::text, "'", P::none},
        {K::text, "\"open", P::none},   // quoted on one side only
        {K::text, "a\"b", P::none},
        {K::text, "it's 'quoted'!", P::none},
        {K::text, "\xc3\x9cn\xc3\xaf" "code \xc2\xa3", P::none},  // "Ünïcode £": C2 A3 is no control
        {K::text, "%{User-Name}", P::none},
        {K::text, std::string(253, 'x'), P::none},
        {K::integer, "0", P::none},
        {K::integer, "86400", P::none},
        {K::integer, "4294967295", P::none},
        {K::integer, "0004294967295", P::none},  // leading zeros read as decimal
        {K::octets, "plain", P::none},
        {K::octets, "a\\nb", P::none},  // octets keep their backslashes
        {K::octets, "x0x1", P::none},
        // Expanded or read as a quoted string.
        {K::text, "`%{sql:SELECT 1}`", P::back_quote},
        {K::text, "`not closed", P::back_quote},
        {K::text, "`", P::back_quote},
        {K::integer, "`5`", P::back_quote},
        {K::text, "\"line1\\nline2\"", P::quoted},
        {K::text, "'line1\\nline2'", P::quoted},
        {K::text, "\"a\" b \"c\"", P::quoted},
        {K::text, "''", P::quoted},
        {K::integer, "\"5\"", P::quoted},
        {K::octets, "'x'", P::quoted},
        // Control characters, C0, DEL and C1, wherever they are.
        {K::text, "line\nbreak", P::control_character},
        {K::text, "cr\r", P::control_character},
        {K::text, "nul\0x"s, P::control_character},
        {K::text, "del\x7f", P::control_character},
        {K::text, "c1\xc2\x85next", P::control_character},
        {K::text, "c1 end \xc2\x9f", P::control_character},
        {K::integer, "5\n", P::control_character},
        {K::octets, "\t", P::control_character},
        // The kind's own rule.
        {K::integer, "", P::not_integer},
        {K::integer, "abc", P::not_integer},
        {K::integer, "-5", P::not_integer},
        {K::integer, "+5", P::not_integer},
        {K::integer, " 5", P::not_integer},
        {K::integer, "1.5", P::not_integer},
        {K::integer, "0x10", P::not_integer},
        {K::integer, "4294967296", P::not_integer},
        {K::integer, "99999999999999999999", P::not_integer},
        {K::integer, "\xd9\xa3", P::not_integer},  // ARABIC-INDIC DIGIT THREE
        {K::text, "c:\\temp\\new", P::backslash},
        {K::text, "x\\", P::backslash},
        {K::text, "\\101", P::backslash},
        {K::octets, "0x4142", P::hex_octets},
        {K::octets, "0X41", P::hex_octets},
        // Cut by FreeRADIUS.
        {K::text, std::string(254, 'x'), P::too_long},
        {K::text, [] { std::string s; for (int i = 0; i < 127; ++i) s += "\xc3\xa9"; return s; }(), P::too_long},
        {K::octets, std::string(300, 'y'), P::too_long},
    };
    // No limit is passed, so the default of 253 applies, and it counts bytes: 127 times the
    // two-byte "é" makes 254 and is too long. The integer of twenty nines does not fit in 64 bits
    // either, so the range check must not let a sum wrap round.
    for (const Case& c : cases)
        EXPECT_EQ(r::value_problem(c.kind, c.value), c.expected) << int(c.kind) << " [" << c.value << "]";
}

// A vendor attribute's value shares its 253 bytes with the vendor header.
TEST(RadiusValues, VendorAttributesHoldLess) {
    // The third argument replaces the default limit. The vendor header takes 6 of the 253 bytes,
    // which leaves 247.
    EXPECT_EQ(r::value_problem(K::text, std::string(247, 'x'), r::kMaxVendorValue), P::none);
    EXPECT_EQ(r::value_problem(K::text, std::string(248, 'x'), r::kMaxVendorValue), P::too_long);
    // message() names the limit it is given, so it needs the same one as value_problem(); without
    // it the text would say 253.
    EXPECT_EQ(r::message(P::too_long, r::kMaxVendorValue), "Values longer than 247 bytes are not allowed.");
}

TEST(RadiusValues, NamesOnlyRefuseBackQuotesAndControlCharacters) {
    // Three of these would be refused as text values: the backslash, the pair of quotes and the
    // 300 bytes. An empty name passes too.
    for (std::string name : {"alice"s, "DOMAIN\\alice"s, "\"quoted\""s, std::string(300, 'n'), ""s})
        EXPECT_EQ(r::name_problem(name), P::none) << name;
    EXPECT_EQ(r::name_problem("`x"), P::back_quote);
    EXPECT_EQ(r::name_problem("a\nb"), P::control_character);
    EXPECT_EQ(r::name_problem("a\xc2\x80"), P::control_character);
}

TEST(RadiusValues, KindsByName) {
    EXPECT_EQ(r::value_kind("text"), K::text);
    EXPECT_EQ(r::value_kind("integer"), K::integer);
    EXPECT_EQ(r::value_kind("octets"), K::octets);
    // Kind names match exactly, and an unknown one gives an empty optional, not a default kind.
    EXPECT_EQ(r::value_kind("Integer"), std::nullopt);
    EXPECT_EQ(r::value_kind(""), std::nullopt);
}

TEST(RadiusValues, OneMessageAndCodePerProblem) {
    // This list is kept by hand: a new ValueProblem needs its own row, as nothing here notices one
    // that is absent.
    const std::vector<std::tuple<P, std::string, std::string>> expected{
        {P::none, "", ""},
        {P::back_quote, "Values wrapped in back-quotes are not allowed.", "backquote"},
        {P::quoted, "Values wrapped in quotes are not allowed.", "quoted"},
        {P::control_character, "Control characters are not allowed.", "control_character"},
        {P::not_integer, "Enter a whole number from 0 to 4294967295.", "not_integer"},
        {P::backslash, "Backslashes are not allowed.", "backslash"},
        {P::hex_octets, "Values beginning with 0x are not allowed.", "hex_octets"},
        {P::too_long, "Values longer than 253 bytes are not allowed.", "too_long"},
    };
    for (const auto& [problem, text, short_code] : expected) {
        EXPECT_EQ(r::message(problem), text);
        EXPECT_EQ(r::code(problem), short_code);
    }
}

// A new subscriber's user name: what FreeRADIUS's SQL module passes unescaped, less the space and
// the "/" (refused by the site's filter_username policy and by the API's addresses), and the
// policy's rules on dots and "@".
TEST(RadiusValues, UserNamesFreeRadiusMatches) {
    using U = r::UsernameProblem;
    // The dot rule refuses two dots in a row and a dot at the end. The realm rule applies once
    // there is an "@": only one is allowed, and what follows needs a dot that is not its first
    // character, so "amy@isp" and "amy@.isp.example" both fail. An empty name gives none, so a
    // caller that needs a name must check for that itself.
    const std::vector<std::pair<std::string, U>> cases{
        {"amy", U::none},
        {"AMY.pond-1_x:2", U::none},
        {"amy@isp.example", U::none},
        {"a@b.c", U::none},
        {".amy", U::none},  // filter_username only looks at the end
        {"@isp.example", U::none},
        {"", U::none},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_:.x@isp.example", U::none},
        {"amy pond", U::character},
        {"a/b", U::character},
        {"it's", U::character},
        {"a+b", U::character},
        {"a=b", U::character},
        {"a\tb", U::character},
        {"a\nb", U::character},
        {"nul\0x"s, U::character},
        {"\xc3\xa9lise", U::character},  // "élise"
        {"DOMAIN\\amy", U::character},
        {"%61", U::character},
        {"a..b", U::dots},
        {"amy.", U::dots},
        {".", U::dots},
        {"..", U::dots},
        {"amy@isp.example.", U::dots},
        {"amy@isp", U::realm},
        {"amy@", U::realm},
        {"amy@.isp.example", U::realm},
        {"a@b.c@d.e", U::realm},
        {"a@@b.c", U::realm},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(r::username_problem(name), expected) << name;
    EXPECT_EQ(r::username_message(U::none), "");
    // Only the list of allowed characters is pinned, so the words around it can change.
    EXPECT_NE(r::username_message(U::character).find("letters (A-Z, a-z), digits (0-9) and the characters . - _ @ :"),
              std::string_view::npos);
    EXPECT_EQ(r::username_code(U::realm), "username_realm");
}
