// What staff read about requests to routers: every sentence form, the reasons and fallbacks,
// the plural rules, and that the per-session results are read only when a sentence needs them.
#include "core/radius/wording.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace r = core::radius;

namespace {

// The port differs on purpose from the "3799" handed to describe(): the expected sentence then
// shows that the detail is inserted as given, while the advice after it names its own port.
const std::string kNotListening = "nothing is listening for disconnect requests on port 13799";
// It starts with the full stop because it follows a closing bracket, as in "did not answer (no
// reply)" and then ". It must accept".
const std::string kPortAdvice =
    ". It must accept disconnect requests on port 3799 - on MikroTik: /radius incoming set accept=yes - and its "
    "shared secret must match the one here.";
const std::string kHeadline = "Plan \"Home 50\" updated.";

// The parameters are not in the order of the struct: here gone comes last, so that most rows can
// leave it out, while in r::Outcome it stands second.
r::Outcome outcome(r::Status status, std::optional<std::string> reason = std::nullopt,
                   std::optional<std::string> detail = std::nullopt, bool gone = false) {
    return r::Outcome{status, gone, std::move(reason), std::move(detail)};
}

// Per-session results that count how many entries were read.
struct Results {
    std::vector<r::Entry> entries;
    // This is both the index of the next entry and the count the tests check.
    std::size_t read = 0;
    // The call that finds no more entries returns false and leaves both e and the count alone, so
    // reading two entries to the end gives 2, not 3.
    bool operator()(r::Entry& e) {
        if (read == entries.size()) return false;
        e = entries[read++];
        return true;
    }
};

// The wording gets the number as text with two flags, one for exactly "0" and one for exactly "1".
// A count such as "10" sets neither and takes the plural.
r::Count count(const char* text) {
    std::string_view t(text);
    return r::Count{std::string(t), t == "0", t == "1"};
}

}  // namespace

// The status picks the sentence and the source of its reason: refused uses the reason, bad_reply
// and other use the detail, and each has fallback words when that is absent. The rows with
// "ignored" or "x" in the detail show that it must not leak into the done and refused sentences. A
// refusal marked gone has its own sentence, which leaves out the reason as well.
TEST(RadiusWording, Describe) {
    struct Case {
        r::Outcome outcome;
        r::Said said;
    } cases[] = {
        {outcome(r::Status::done, std::nullopt, "ignored"),
         {true, "alice was disconnected from edge-1. The session shows as ended as soon as the router confirms it, "
                "usually within seconds."}},
        {outcome(r::Status::refused, "the router says this session no longer exists there", "x", true),
         {false, "edge-1 says this session no longer exists there. If it is still listed here, use Mark as ended to "
                 "tidy the record."}},
        {outcome(r::Status::refused), {false, "edge-1 refused to disconnect alice: it gave no reason."}},
        {outcome(r::Status::refused, "the router could not pass the request on", "ignored"),
         {false, "edge-1 refused to disconnect alice: the router could not pass the request on."}},
        {outcome(r::Status::bad_reply),
         {false, "edge-1 answered, but the answer failed the security check, so it was ignored (invalid reply)."}},
        {outcome(r::Status::bad_reply, std::nullopt, "the reply is too short"),
         {false, "edge-1 answered, but the answer failed the security check, so it was ignored (the reply is too "
                 "short)."}},
        {outcome(r::Status::other, std::nullopt, kNotListening),
         {false, "edge-1 did not answer (" + kNotListening + ")" + kPortAdvice}},
        {outcome(r::Status::other), {false, "edge-1 did not answer (no reply)" + kPortAdvice}},
    };
    for (const auto& c : cases) EXPECT_EQ(r::describe(c.outcome, "alice", "edge-1", "3799"), c.said) << c.said.text;
}

// The short forms differ from describe() in more than length: a bad reply drops its detail even
// when there is one, and no answer comes without the advice about the port. These sentences can be
// strung together in a summary, so each names the subscriber.
TEST(RadiusWording, DescribeSpeed) {
    struct Case {
        r::Outcome outcome;
        r::Said said;
    } cases[] = {
        {outcome(r::Status::done), {true, "alice's speed on edge-1 is now 10M/20M."}},
        {outcome(r::Status::refused, "the router says this session no longer exists there", std::nullopt, true),
         {false, "edge-1 says alice's session no longer exists there."}},
        {outcome(r::Status::refused, "the router ignored an invalid EAP packet"),
         {false, "edge-1 refused to change alice's speed: the router ignored an invalid EAP packet."}},
        {outcome(r::Status::refused), {false, "edge-1 refused to change alice's speed: it gave no reason."}},
        {outcome(r::Status::bad_reply, std::nullopt, "the reply is too short"),
         {false, "edge-1 answered about alice, but the answer failed the security check."}},
        {outcome(r::Status::other, std::nullopt, "no reply within 6 seconds"),
         {false, "edge-1 did not answer about alice (no reply within 6 seconds)."}},
        {outcome(r::Status::other), {false, "edge-1 did not answer about alice (no reply)."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r::describe_speed(c.outcome, "alice", "edge-1", "10M/20M"), c.said) << c.said.text;
}

TEST(RadiusWording, Sessions) {
    // Zero takes the plural, so only the flag for one may choose the singular.
    EXPECT_EQ(r::sessions(count("0")), "0 live sessions");
    EXPECT_EQ(r::sessions(count("1")), "1 live session");
    EXPECT_EQ(r::sessions(count("2")), "2 live sessions");
}

TEST(RadiusWording, SuspensionSummary) {
    struct Case {
        std::vector<r::Entry> results;
        // When this is false nothing was disconnected: the summary needs only the number of
        // sessions and must leave the entries unread. It still counts as a success, because
        // waiting for the next login is the Organization's setting and not a failure.
        bool applied;
        std::size_t read;  // entries the summary had to read
        // With a failure the text gives failed and total, as in "1 of 3", then only the failed
        // entries' own texts, joined by spaces. One failure is enough to turn the flag false.
        r::Said said;
    } cases[] = {
        {{}, true, 0, {true, "bob was suspended. They were not online."}},
        {{}, false, 0, {true, "bob was suspended. They were not online."}},
        {{{false, "x."}}, false, 0,
         {true, "bob was suspended, but is still online (1 live session) until they log out, because this "
                "Organization applies changes from the next login. Use Disconnect on the Sessions page to end it now."}},
        {{{true, "a."}}, true, 1, {true, "bob was suspended, and their 1 live session was disconnected."}},
        {{{true, "a."}, {true, "b."}}, true, 2, {true, "bob was suspended, and their 2 live sessions were disconnected."}},
        {{{true, "a."}, {false, "edge-1 did not answer."}, {true, "c."}}, true, 3,
         {false, "bob was suspended, but 1 of 3 live sessions could not be disconnected, so they may still be online "
                 "until they log out: edge-1 did not answer."}},
        {{{false, "x."}, {false, "y."}}, true, 2,
         {false, "bob was suspended, but 2 of 2 live sessions could not be disconnected, so they may still be online "
                 "until they log out: x. y."}},
    };
    for (const auto& c : cases) {
        // A fresh reader for each row starts the count at 0. The summary has to work on this very
        // object, since a copy would leave the count at 0 for the check below.
        Results results{c.results};
        EXPECT_EQ(r::suspension_summary("bob", c.results.size(), c.applied, results), c.said) << c.said.text;
        EXPECT_EQ(results.read, c.read) << c.said.text;
    }
}

// The cases are chosen in turn. With a total of 0 nobody is online, whether changes are applied or
// not. If they are not applied, the total alone makes the sentence and no entry is read. Otherwise
// the entries are read and split into changed and failed, and the sessions left for the next login
// follow. With x and y failed and one session left, the "was applied" sentence disappears, "2
// could not be changed" comes first and the one session last.
TEST(RadiusWording, SpeedSummary) {
    const std::string h = kHeadline;
    struct Case {
        const char* rate;
        std::vector<r::Entry> results;
        // Sessions on routers that cannot be changed live. They have no entry in results, so in
        // each row the total is the entries plus this number, as in 2 + 1 = 3.
        const char* next_login;
        const char* total;
        bool applied;
        std::size_t read;
        r::Said said;
    } cases[] = {
        {"5M/50M", {}, "0", "0", true, 0, {true, h + " Nobody affected is online, so the new speed applies at their next login."}},
        {"5M/50M", {}, "0", "0", false, 0, {true, h + " Nobody affected is online, so the new speed applies at their next login."}},
        {"5M/50M", {{true, "a."}}, "0", "1", false, 0,
         {true, h + " 1 live session keeps the old speed until its next login, because this Organization applies "
                    "changes from the next login."}},
        {"5M/50M", {{true, "a."}}, "2", "3", false, 0,
         {true, h + " 3 live sessions keep the old speed until their next login, because this Organization applies "
                    "changes from the next login."}},
        {"5M/50M", {{true, "a."}, {true, "b."}}, "0", "2", true, 2,
         {true, h + " The new speed (5M/50M) was applied to 2 live sessions straight away, without disconnecting "
                    "anyone."}},
        {"5M/50M", {{true, "a."}, {false, "edge-2 did not answer about carol."}}, "0", "2", true, 2,
         {false, h + " The new speed (5M/50M) was applied to 1 live session straight away, without disconnecting "
                     "anyone. 1 could not be changed and gets it at the next login: edge-2 did not answer about carol."}},
        {"5M/50M", {{false, "x."}, {false, "y."}}, "1", "3", true, 2,
         {false, h + " 2 could not be changed and get it at the next login: x. y. 1 live session on routers Quorvane "
                     "cannot change live gets it at the next login."}},
        {"5M/50M", {}, "2", "2", true, 0,
         {true, h + " 2 live sessions on routers Quorvane cannot change live get it at the next login."}},
        {"", {}, "2", "2", true, 0,
         {true, h + " There is no speed limit to send live, so 2 live sessions get the change at the next login."}},
        {"", {}, "1", "1", true, 0,
         {true, h + " There is no speed limit to send live, so 1 live session gets the change at the next login."}},
    };
    for (const auto& c : cases) {
        Results results{c.results};
        std::string_view rate(c.rate);
        // The flag tells whether there is a rate to send at all. An empty rate changes the closing
        // sentence to "There is no speed limit to send live".
        r::SpeedChange change{h, rate, !rate.empty(), count(c.next_login), count(c.total), c.applied};
        EXPECT_EQ(r::speed_summary(change, results), c.said) << c.said.text;
        EXPECT_EQ(results.read, c.read) << c.said.text;
    }
}

TEST(RadiusWording, TextsPassThroughByteForByte) {
    // A user name that is not valid UTF-8 on its own (a lone surrogate as the host encodes it)
    // comes out exactly as it went in.
    const std::string name = "al\xed\xa0\x80ice";
    // ED A0 80 would be U+D800, which a strict UTF-8 decoder rejects, so the wording may only join
    // bytes and must not decode or repair them.
    EXPECT_EQ(r::describe_speed(outcome(r::Status::done), name, "edge-1", "1M/1M").text,
              name + "'s speed on edge-1 is now 1M/1M.");
}
