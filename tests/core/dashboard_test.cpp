// The dashboard's figures and card wording.
#include "core/dashboard/summaries.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace d = core::dashboard;

// Heights scale to the largest value: 1 of 4 gives 150 / 4 = 37.5, and 3 of 4 gives 112.5. The
// floor of 3 is for positive values; zero and negative ones stay at 0. With no positive value at
// all, as in {-2, 0}, every bar is 0.
TEST(DashboardFigures, BarHeightsRoundTiesToEvenWithAFloorOfThree) {
    const std::tuple<std::vector<double>, std::vector<long long>> cases[] = {
        {{1, 3, 4}, {38, 112, 150}},  // 37.5 and 112.5 go to the even neighbour
        {{1, 100}, {3, 150}},         // 1.5 would round to 2: the floor of 3 applies
        {{0, 0, 5}, {0, 0, 150}},
        {{-2, 4}, {0, 150}},
        {{-2, 0}, {0, 0}},
        {{}, {}},
    };
    for (const auto& [values, heights] : cases) EXPECT_EQ(d::bar_heights(values, 150), heights);
}

// Ties go to the even neighbour here too: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38. The
// floor is 2, so 1/200 (0.5) gives 2. A share above the top is not cut off at 100, and a top of 0
// gives 0 instead of dividing. A negative value is lifted to the floor, where bar_heights would
// give 0.
TEST(DashboardFigures, SharePercent) {
    const std::tuple<double, double, long long> cases[] = {
        {1, 8, 12}, {3, 8, 38}, {1, 200, 2}, {3, 2, 150}, {0, 5, 0}, {5, 0, 0}, {-1, 5, 2},
    };
    for (const auto& [value, top, percent] : cases) EXPECT_EQ(d::share_percent(value, top), percent) << value << "/" << top;
}

// The unit is chosen before rounding, so 1048575 bytes, one short of a megabyte, shows as "1024
// KB". Anything below 1 KB, negative numbers included, is "0 MB". KB and MB are whole numbers and
// GB has one decimal, with ties to even: 1.5 and 2.5 KB both give "2 KB", 1.25 GB gives "1.2 GB".
TEST(DashboardFigures, BytesInBinaryUnits) {
    const std::tuple<double, const char*> cases[] = {
        {0, "0 MB"},
        {1023, "0 MB"},
        {-5, "0 MB"},
        {1024, "1 KB"},
        {1.5 * 1024, "2 KB"},
        {2.5 * 1024, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1.25 * 1073741824, "1.2 GB"},
        {1.75 * 1073741824, "1.8 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(d::format_bytes(n), text) << n;
    // Exactly zero is a bare "0", while a single byte already takes the decimal form "0.0".
    EXPECT_EQ(d::gb_label(0), "0");
    EXPECT_EQ(d::gb_label(536870912), "0.5");
    EXPECT_EQ(d::gb_label(1), "0.0");
    EXPECT_EQ(d::gb_label(1073741824), "1.0");
}

TEST(DashboardTexts, DaysAndDates) {
    EXPECT_EQ(d::days_text(1), "1 day");
    EXPECT_EQ(d::days_text(0), "0 days");
    EXPECT_EQ(d::days_text(21), "21 days");
    EXPECT_EQ(d::expires_title(0), "Certificate expires today");
    EXPECT_EQ(d::expires_title(1), "Certificate expires in 1 day");
    EXPECT_EQ(d::expires_title(5), "Certificate expires in 5 days");
    // A Moment is year, month, day, hour, minute. day_text leaves the day unpadded ("5 Mar"),
    // while the two texts with a time pad it to two digits ("05 Mar").
    EXPECT_EQ(d::day_text({2024, 3, 5, 7, 9}), "5 Mar 2024");
    EXPECT_EQ(d::time_on_day({2024, 3, 5, 7, 9}), "07:09 on 05 Mar");
    EXPECT_EQ(d::day_and_time({2024, 12, 1, 23, 0}), "01 Dec 23:00");
}

namespace {
// `left` is given by the caller and not worked out from `until`, so a case may pair the fixed date
// with any number of days. A null mode leaves the field at its default.
d::HttpsFacts status(const char* mode, int left, bool expired = false) {
    d::HttpsFacts f;
    f.has_status = true;
    if (mode) f.mode = mode;
    f.names = "portal.example.net other.example.net";
    f.until = d::Moment{2025, 6, 30, 12, 0};
    f.left = left;
    f.expired = expired;
    return f;
}
}  // namespace

// Each row should stop at one step of the card's decision, so the facts often meet a later
// condition as well. Expired wins over self-signed, and self-signed with 3 days left keeps its own
// title instead of the expiry warning. The warning starts at 21 days; 22 is still "ok". Mode names
// are case-sensitive: "Certificate" counts as no secure address.
TEST(DashboardCards, HttpsSteps) {
    const std::string setup(d::kSetup);
    struct Case {
        d::HttpsFacts facts;
        const char* level;
        std::string title;
        std::string command;
    };
    d::HttpsFacts none;
    d::HttpsFacts no_dates = status("certificate", 0);
    // A known mode without an end date cannot be judged, so the card stays at "info" and suggests
    // the status command.
    no_dates.until.reset();
    d::HttpsFacts le = status("certificate", 80);
    le.source = "letsencrypt";
    d::HttpsFacts le_failed = le;
    le_failed.result = "failed";
    d::HttpsFacts other_failed = status("certificate", 80);
    other_failed.result = "failed";
    d::HttpsFacts expired_self = status("self-signed", 0, true);
    d::HttpsFacts nameless = status("certificate", 80);
    // The title takes the text before the first space. Here that is empty, so the card falls back
    // to "this server".
    nameless.names = " lead";
    const Case cases[] = {
        {none, "info", "Secure address", setup + " status"},
        {status(nullptr, 80), "warn", "No secure address (https)",
         setup + " letsencrypt --name <name> --email <email> --agree-tos"},
        {status("Certificate", 80), "warn", "No secure address (https)",
         setup + " letsencrypt --name <name> --email <email> --agree-tos"},
        {no_dates, "info", "Secure address: portal.example.net", setup + " status"},
        {expired_self, "bad", "The secure address's certificate has expired",
         setup + " install --cert <file> --chain <CA file>"},
        {status("self-signed", 3), "warn", "Secure address: portal.example.net (self-signed)", ""},
        {le_failed, "warn", "Certificate renewal failed", setup + " renew --force"},
        {other_failed, "ok", "Secure address: portal.example.net", ""},  // RESULT only counts for Let's Encrypt
        {status("certificate", 21), "warn", "Certificate expires in 21 days",
         setup + " install --cert <file> --chain <CA file>"},
        {status("certificate", 22), "ok", "Secure address: portal.example.net", ""},
        {status("certificate", 0), "warn", "Certificate expires today", setup + " install --cert <file> --chain <CA file>"},
        {le, "ok", "Secure address: portal.example.net", ""},
        {nameless, "ok", "Secure address: this server", ""},
    };
    for (const Case& c : cases) {
        d::Card card = d::https_card(c.facts);
        // The title is added to the message because it tells which row failed.
        EXPECT_EQ(card.level, c.level) << c.title;
        EXPECT_EQ(card.title, c.title);
        EXPECT_EQ(card.command, c.command) << c.title;
    }
}

TEST(DashboardCards, HttpsDetails) {
    // With 0 days left the certificate would also qualify for "expires today"; the failed renewal
    // takes precedence.
    d::HttpsFacts le_failed = status("certificate", 0);
    le_failed.source = "letsencrypt";
    le_failed.result = "failed";
    // Without a time the bracket after "The last check" is dropped, and an empty detail reads "no
    // details".
    EXPECT_EQ(d::https_card(le_failed).detail,
              "The last check failed: no details. The current certificate works until 30 Jun 2025 (0 days). Details: "
              "journalctl -u quorvane-certrenew. To try again, on the server:");
    le_failed.when = d::Moment{2025, 6, 1, 3, 5};
    le_failed.detail = "rate limited";
    EXPECT_EQ(d::https_card(le_failed).detail,
              "The last check (1 Jun 2025 03:05 UTC) failed: rate limited. The current certificate works until 30 Jun "
              "2025 (0 days). Details: journalctl -u quorvane-certrenew. To try again, on the server:");
    // 10 days is inside the warning period, so the text leads up to a command; at 100 days it just
    // advises renewing in time. An empty issuer reads "your authority".
    d::HttpsFacts own = status("certificate", 10);
    EXPECT_EQ(d::https_card(own).detail,
              "Valid until 30 Jun 2025, from your authority. When your authority has renewed it, on the server:");
    own.left = 100;
    own.issuer = "Campus CA";
    EXPECT_EQ(d::https_card(own).detail, "Valid until 30 Jun 2025, from Campus CA. Renew it before then.");
    EXPECT_EQ(d::https_card(status("certificate", 0, true)).detail,
              "It expired on 30 Jun 2025: browsers warn everyone, and customers cannot use the portal. On the server:");
}

// One set of facts is changed step by step, so each check depends on the assignments above it;
// reordering them changes what is tested.
TEST(DashboardCards, Directory) {
    d::DirectoryFacts f;
    EXPECT_EQ(d::directory_card(f).title, "Passwords are checked by Quorvane");
    f.uses_ldap = true;
    EXPECT_EQ(d::directory_card(f).detail, "No status yet.");
    f.has_status = true;
    f.state = "active";
    f.server = "ldap.example.net";
    f.security = "ldaps";
    f.when = "10:00:00 on 02 Jan";
    EXPECT_EQ(d::directory_card(f).detail,
              "Passwords are checked against ldap.example.net over LDAPS (encrypted). Last checked 10:00:00 on 02 Jan.");
    // An unknown security value leaves out the "over ..." part, and an empty time leaves out the
    // "Last checked" sentence.
    f.security = "bogus";
    f.when.clear();
    EXPECT_EQ(d::directory_card(f).detail, "Passwords are checked against ldap.example.net.");
    f.server.clear();
    EXPECT_EQ(d::directory_card(f).detail, "Passwords are checked against your directory.");
    // In the problem state the status's own detail is shown unchanged, and the server and security
    // no longer matter.
    f.state = "stalled";
    f.detail = "It did not finish.";
    d::Card bad = d::directory_card(f);
    EXPECT_EQ(bad.level, "bad");
    EXPECT_EQ(bad.title, "Directory login has a problem");
    EXPECT_EQ(bad.detail, "It did not finish.");
    f.state = "applying";
    EXPECT_EQ(d::directory_card(f).title, "Applying your directory settings");
}

TEST(DashboardCards, RadiusAndRouters) {
    EXPECT_EQ(d::radius_card({}).title, "RADIUS server");
    // The four facts are: status present, success, time, detail. An empty detail gets a stock text
    // on failure.
    EXPECT_EQ(d::radius_card({true, false, "09:30 on 04 May", ""}).detail,
              "At 09:30 on 04 May: No details. The previous working settings are still in use.");
    // On success the detail "x" is not shown.
    EXPECT_EQ(d::radius_card({true, true, "09:30 on 04 May", "x"}).detail,
              "Applied at 09:30 on 04 May; the RADIUS server restarted normally.");

    // The arguments are the total number of routers, the quiet ones, and the period in hours. No
    // quiet routers gives the good-news text, worded apart for a total of one.
    EXPECT_EQ(d::routers_card(0, {}, 24).title, "No routers yet");
    EXPECT_EQ(d::routers_card(1, {}, 24).detail, "Your router sent a session in the last 24 hours.");
    EXPECT_EQ(d::routers_card(3, {}, 1).detail, "All 3 routers sent a session in the last 1 hours.");
    // Five quiet routers are one more than needed to show a plural rest: three are named in the
    // given order and the other two become "and 2 more".
    std::vector<d::QuietRouter> quiet = {{"a", std::nullopt}, {"b", d::Moment{2025, 1, 2, 3, 4}}, {"c", std::nullopt},
                                         {"d", std::nullopt}, {"e", std::nullopt}};
    d::Card warn = d::routers_card(6, quiet, 24);
    EXPECT_EQ(warn.title, "5 routers have sent no sessions for 24 hours");
    EXPECT_EQ(warn.detail,
              "a (never), b (last 02 Jan 03:04), c (never) and 2 more. It may be switched off, or not sending accounting.");
    // At exactly three the list is complete, so the "and ... more" tail must disappear.
    quiet.resize(3);
    EXPECT_EQ(d::routers_card(3, quiet, 24).detail,
              "a (never), b (last 02 Jan 03:04), c (never). It may be switched off, or not sending accounting.");
    quiet.resize(1);
    EXPECT_EQ(d::routers_card(3, quiet, 24).title, "1 router has sent no sessions for 24 hours");
}

// Names are sorted and repeated ones merged; up to three are spelled out, and four different ones
// become a count. The order goes by character code, which puts "Bob" before "alice".
TEST(DashboardTexts, WhoIsOnline) {
    EXPECT_EQ(d::online_summary_one("bob", "10.0.0.1"), "bob, on 10.0.0.1");
    EXPECT_EQ(d::online_summary_many({"bob", "alice"}), "alice and bob");
    EXPECT_EQ(d::online_summary_many({"carol", "alice", "bob"}), "alice, bob and carol");
    EXPECT_EQ(d::online_summary_many({"d", "c", "b", "a"}), "4 subscribers");
    EXPECT_EQ(d::online_summary_many({"alice", "alice"}), "alice");
    EXPECT_EQ(d::online_summary_many({"alice", "Bob"}), "Bob and alice");
}

