// Settings page wording: audit summaries, the test mail, the backup request line.
#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace s = core::settings;

TEST(SettingsSummaries, MailSaveChoosesTheFirstThatApplies) {
    // The first flag wins over the second, so a first set-up is never worded as a change. An empty
    // list of fields drops the colon as well.
    EXPECT_EQ(s::mail_summary(true, true, "send emails through"), "Set up the Email settings: send emails through");
    EXPECT_EQ(s::mail_summary(true, false, ""), "Set up the Email settings");
    EXPECT_EQ(s::mail_summary(false, true, "sender's name, port"), "Changed the Email settings: sender's name, port");
    EXPECT_EQ(s::mail_summary(false, false, ""), "Saved the Email settings (nothing changed)");
    EXPECT_EQ(s::organization_summary(true, "customer portal, usage alerts"),
              "Changed the Organization settings: customer portal, usage alerts");
    EXPECT_EQ(s::organization_summary(false, ""), "Saved the Organization settings (nothing changed)");
}

TEST(SettingsSummaries, ModeValues) {
    EXPECT_EQ(s::mode_value("on"), s::kOwnServer);
    EXPECT_EQ(s::mode_value("off"), s::kServerSettings);
    // Only the exact "on" and "off" have a label; other case, an empty string and even the label
    // itself give no value.
    for (const char* other : {"", "On", "True", "Our own mail server"}) EXPECT_FALSE(s::mode_value(other)) << other;
}

TEST(SettingsTestMail, NameStandsUnchanged) {
    // The percent signs show that the name is joined in and not used as a format string, where
    // "%s" would ask for an argument.
    EXPECT_EQ(s::test_subject("Acme 100%"), "Test email from Acme 100%");
    EXPECT_EQ(s::test_body("Acme 100%s"),
              "This is a test email from Quorvane for Acme 100%s.\n\n"
              "If you can read this, emails to your customers (such as usage alerts) can be sent with these settings.\n");
    EXPECT_EQ(s::test_summary("a@example.org", true), "Sent a test email to a@example.org: delivered to the mail server");
    EXPECT_EQ(s::test_summary("a@example.org", false), "Sent a test email to a@example.org: not sent");
    EXPECT_EQ(s::ignored_warning("Mail server, Password"),
              "You chose this server's mail settings, so these were not saved: Mail server, Password. "
              "Choose \"Our own mail server\" to use your own.");
}

TEST(SettingsBackup, RequestLineReadsLikePythonsRepr) {
    // Expected texts are Python's repr() of the same doubles.
    const std::pair<double, const char*> cases[] = {
        {1718000000.0, "1718000000.0"},
        {1718000000.25, "1718000000.25"},
        {1718000000.123456, "1718000000.123456"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(s::float_repr(value), want) << want;
    // The time, one space, the second argument and a newline that ends the request.
    EXPECT_EQ(s::request_line(1718000000.5, "7"), "1718000000.5 7\n");
}
