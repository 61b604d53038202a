// The login assessment and the portal password rules.
#include "core/login/assess.hpp"
#include "core/portal/passwords.hpp"

#include <gtest/gtest.h>

namespace l = core::login;
namespace p = core::portal;

namespace {
// Starts from a subscriber that exists, with no cap, usage, router or directory set, so each test
// adds just the facts it is about. The password message follows the flag, which keeps the two
// consistent.
l::Facts found(const char* status, bool password_ok) {
    l::Facts f;
    f.username = "home-042";
    f.found = true;
    f.status = status;
    f.speed = "50 Mbps down / 10 up";
    f.password_ok = password_ok;
    f.password_message = password_ok ? "The password is correct." : "The password is not correct.";
    return f;
}
// Reduces a result to the kinds of its steps in order, so that one comparison covers both their
// number and their sequence.
std::vector<std::string> kinds(const l::Result& r) {
    std::vector<std::string> out;
    for (const auto& s : r.steps) out.emplace_back(s.kind);
    return out;
}
}  // namespace

TEST(LoginAssess, EveryPointIsExamined) {
    // Three separate reasons to refuse are set up at once: the status, a cut allowance and the
    // password.
    l::Facts f = found("cancelled", false);
    f.cap = l::Cap{"cut", "1 May", "no speed limit"};
    f.router = "Tower 1";
    f.directory = true;
    l::Result r = l::assess(f);
    EXPECT_FALSE(r.accepted);
    // A first "no" does not end the assessment. The three refusals are all listed, and the router
    // and directory facts still add the last two steps.
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"no", "no", "no", "ok", "note"}));
    // The reasons are joined with semicolons in the order of the steps. The router and the
    // directory add nothing to the summary, since neither is a reason to refuse.
    EXPECT_EQ(r.summary,
              "home-042 would be refused: the account is cancelled; the allowance is used up until 1 May; the password "
              "check failed.");
}

TEST(LoginAssess, SlowedCapAndUsage) {
    l::Facts f = found("active", true);
    f.usage = "3 GB of 50 GB";
    // A "slow" cap lowers the speed without refusing the login; the third field is the speed that
    // then applies.
    f.cap = l::Cap{"slow", "1 May", "2 Mbps down / 1 up"};
    l::Result r = l::assess(f);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.steps[1].text, "The allowance is used up, so this plan slows them to 2 Mbps down / 1 up until 1 May.");
    EXPECT_EQ(r.steps.size(), 3u);  // no usage step beside a cap
    EXPECT_EQ(r.summary, "home-042 would be accepted, at 2 Mbps down / 1 up (slowed: allowance used up).");
    // Without the cap the usage step takes its place at index 1, and the summary goes back to the
    // plan's own speed.
    f.cap.reset();
    r = l::assess(f);
    EXPECT_EQ(r.steps[1].text, "Allowance this period: 3 GB of 50 GB.");
    EXPECT_EQ(r.summary, "home-042 would be accepted, at 50 Mbps down / 10 up.");
}

TEST(LoginAssess, NotFoundAndStatusCase) {
    l::Facts missing;
    missing.username = "ghost";
    l::Result r = l::assess(missing);
    // An unknown name ends the assessment after one step. The size is asserted first because the
    // next line indexes into the list.
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].text, "There is no subscriber called 'ghost' in this Organization.");
    EXPECT_EQ(r.summary, "ghost would be refused: no such subscriber in this Organization.");
    // The status is compared exactly: "Active" with a capital is refused even though the password
    // is right.
    EXPECT_FALSE(l::assess(found("Active", true)).accepted);
}

TEST(LoginSpeed, Texts) {
    EXPECT_EQ(l::speed_text(std::nullopt, std::nullopt), "no speed limit");
    EXPECT_EQ(l::speed_text("50", "10"), "50 Mbps down / 10 up");
    // A missing direction is spelled out as unlimited; only when both are missing does the text
    // become "no speed limit".
    EXPECT_EQ(l::speed_text("50", std::nullopt), "50 Mbps down / unlimited up");
    EXPECT_EQ(l::speed_text(std::nullopt, "5"), "unlimited Mbps down / 5 up");
}

TEST(PortalPasswords, FirstBrokenRuleWins) {
    // Seventy code points, over the limit of 64 and also outside the allowed characters. The
    // length is the problem reported, so that rule is tested first.
    const std::u32string emoji70(70, U'\U0001F600');
    // Both ends of the length range are covered: 7 characters fail and 8 pass, 64 pass and 65
    // fail. A tab at the end is reported as a bad character, not as an edge space. The user name
    // is compared without regard to case, the current password exactly, so "secret123" may replace
    // "Secret123".
    const struct {
        std::u32string current, fresh, user;
        std::string problem;
    } cases[] = {
        {U"old", U"", U"bob", "Please choose a new password."},
        {U"old", U"short77", U"bob", "Your new password needs at least 8 characters."},
        {U"old", U"12345678", U"bob", ""},
        {U"old", std::u32string(64, U'a'), U"bob", ""},
        {U"old", std::u32string(65, U'a'), U"bob", "Your new password can have at most 64 characters."},
        {U"old", emoji70, U"bob", "Your new password can have at most 64 characters."},
        {U"old", U"caf\u00e9-latte", U"bob", std::string(p::kBadCharacters)},
        {U"old", U"password\t", U"bob", std::string(p::kBadCharacters)},
        {U"old", U" password", U"bob", std::string(p::kEdgeSpaces)},
        {U"old", U"pass word", U"bob", ""},
        {U"old", U"Home-0042", U"home-0042", std::string(p::kSameAsUsername)},
        {U"Secret123", U"Secret123", U"bob", std::string(p::kSameAsCurrent)},
        {U"Secret123", U"secret123", U"bob", ""},
        {U"", U"Secret123", U"bob", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(p::new_password_problem(c.current, c.fresh, c.user), c.problem);
}

TEST(PortalPasswords, Mark) {
    std::string a = p::mark("key", "7", "pw");
    // The mark is 64 lowercase hex digits whatever the input, an empty password included.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, p::mark("key", "7", "pw"));
    // Changing one character in any of the three inputs must change the mark, while equal inputs
    // repeat it.
    EXPECT_NE(a, p::mark("key", "8", "pw"));
    EXPECT_NE(a, p::mark("kez", "7", "pw"));
    EXPECT_NE(a, p::mark("key", "7", "pW"));
    EXPECT_EQ(p::mark("key", "7", "").size(), 64u);
}
