// Audit text rules: formula guard, CSV quoting as Python's csv module writes it, the detail
// text of a change list, and the forwarded-address check.
#include "core/audit/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace a = core::audit;
using namespace std::string_literals;

TEST(AuditGuard, ExactlyTheSixLeadingCharacters) {
    for (std::string lead : {"="s, "+"s, "-"s, "@"s, "\t"s, "\r"s}) {
        EXPECT_TRUE(a::needs_guard(lead + "SUM(A1)")) << int(lead[0]);
        EXPECT_EQ(a::guard(lead + "1"), "'" + lead + "1");
    }
    for (int c = 0; c < 256; ++c) {
        bool expected = c == '=' || c == '+' || c == '-' || c == '@' || c == 9 || c == 13;
        EXPECT_EQ(a::is_guard_char(char32_t(c)), expected) << c;
    }
    // Only the first character counts in front; a blank or line feed there does not trigger it.
    EXPECT_FALSE(a::needs_guard("\n=1"));
    for (std::string plain : {""s, "a=b"s, " =1"s, "'=1"s, "\xc3\xa9=1"s, "x-1"s}) {
        EXPECT_FALSE(a::needs_guard(plain));
        EXPECT_EQ(a::guard(plain), plain);
    }
    EXPECT_EQ(a::guard("=SUM(A1)"), "'=SUM(A1)");
    EXPECT_EQ(a::guard("-5"), "'-5");
}

// A spreadsheet whose list separator is ";" starts a cell after each ";" and line break of a
// comma-separated file: the guard goes there too.
TEST(AuditGuard, AfterEverySemicolonAndLineBreak) {
    const std::pair<std::string, std::string> cases[] = {
        {"x;=1+2", "x;'=1+2"},
        {"Name: x;=1+2; Price: 5", "Name: x;'=1+2; Price: 5"},
        {"a;+1;-1;@A1;\t1;\r1", "a;'+1;'-1;'@A1;'\t1;'\r1"},
        {"two\n=1+2", "two\n'=1+2"},
        {"two\r\n=1+2", "two\r\n'=1+2"},
        {"\n=1", "\n'=1"},  // nothing in front: a leading line feed is no formula
        {"=1;=2", "'=1;'=2"},
        {";;=1", ";;'=1"},
        {"x;\"=1\"", "x;'\"=1\""},  // a quote there would open a quoted formula
        {"x\n\"a\"", "x\n'\"a\""},
        {"Note: a; Name: b", "Note: a; Name: b"},  // a blank after it: text
        {"a;b", "a;b"},
        {"a;", "a;"},
        {"a;'=1", "a;'=1"},
        {"a=b;c", "a=b;c"},
        {"a,=b", "a,=b"},  // a quoted comma stays inside its cell in every reading
        {"a\t=b", "a\t=b"},
        {"\xc3\xa9;=1", "\xc3\xa9;'=1"},
        {"", ""},
    };
    for (const auto& [text, guarded] : cases) EXPECT_EQ(a::guard(text), guarded) << text;
}

// Expected texts are what Python's csv.writer(io.StringIO()).writerow(...) gives.
TEST(AuditCsv, QuotesLikePythonsCsvWriter) {
    EXPECT_EQ(a::csv_field("plain"), "plain");
    EXPECT_EQ(a::csv_field(""), "");
    EXPECT_EQ(a::csv_field("x,y"), "\"x,y\"");
    EXPECT_EQ(a::csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(a::csv_field("l1\nl2"), "\"l1\nl2\"");
    EXPECT_EQ(a::csv_field("cr\r"), "\"cr\r\"");
    EXPECT_EQ(a::csv_field(" sp "), " sp ");
    EXPECT_EQ(a::csv_field("tab\t"), "tab\t");
    EXPECT_EQ(a::csv_field("\xc3\xa9,"), "\"\xc3\xa9,\"");

    std::vector<std::string> row{"x,y", "say \"hi\"", "l1\nl2", "cr\r", " sp ", "tab\t", "'=1"};
    EXPECT_EQ(a::csv_line(row), "\"x,y\",\"say \"\"hi\"\"\",\"l1\nl2\",\"cr\r\", sp ,tab\t,'=1\r\n");
    EXPECT_EQ(a::csv_line(std::vector<std::string>{"a", "b"}), "a,b\r\n");
    EXPECT_EQ(a::csv_line(std::vector<std::string>{""}), "\"\"\r\n");
    EXPECT_EQ(a::csv_line(std::vector<std::string>{"", ""}), ",\r\n");
}

TEST(AuditDetail, PiecesJoinedWithSemicolons) {
    EXPECT_EQ(a::detail_text({}), "");
    std::vector<a::ChangeText> rows{
        {"Download speed", "10", "20", false},
        {"Upload speed", "", "5", true},
        {"SMTP password", "", "(changed)", true},
        {"Enabled", "True", "False", false},
        {"Note", "", "None", true},
    };
    EXPECT_EQ(a::detail_text(rows),
              "Download speed: 10 -> 20; Upload speed: 5; SMTP password: (changed); "
              "Enabled: True -> False; Note: None");
    // The old text is not consulted when the old value counts as empty (zero, false).
    EXPECT_EQ(a::detail_text(std::vector<a::ChangeText>{{"Cap", "0", "5", true}}), "Cap: 5");
}

TEST(AuditAddress, StripsTheForwardedValue) {
    EXPECT_EQ(a::strip(" \t 1.2.3.4\r\n"), "1.2.3.4");
    EXPECT_EQ(a::strip("   "), "");
    EXPECT_EQ(a::strip("a b"), "a b");
}
