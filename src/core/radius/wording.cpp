/*
 * Builds the English sentences staff read after a router was asked to end a session or change its
 * speed. The two describe functions turn one Outcome into a Said, a success flag with its text.
 * The two summaries cover a group of sessions: they drain the NextEntry callback through tally,
 * then fold the counts and the failed texts into one message. Error-Cause numbers become clauses
 * by a table lookup, and such a clause can come back in as an Outcome's reason. No state is kept
 * between calls.
 */
#include "core/radius/wording.hpp"

#include <initializer_list>

namespace core::radius {

namespace {

// Each text is a bare clause because the refusal sentences put it after a colon and add the full
// stop themselves, as in "refused to disconnect ann: the router is out of resources." for cause
// 506.
constexpr ErrorCauseText kErrorCauses[] = {
    {201, "the router says the session was removed"},
    {202, "the router ignored an invalid EAP packet"},
    {401, "the router does not support one of the details sent"},
    {402, "the router needs a detail that was not sent"},
    {403, "the router says the request was meant for a different router"},
    {404, "the router says the request is invalid"},
    {405, "the router does not support disconnecting this kind of session"},
    {406, "the router does not support one of the extensions used"},
    {407, "the router says one of the details has an invalid value"},
    {501, "the router's own settings do not allow it"},
    {502, "the router could not pass the request on"},
    {503, "the router says this session no longer exists there"},
    {504, "the router says this session cannot be ended"},
    {505, "the router reported a proxy error"},
    {506, "the router is out of resources"},
    {507, "the router started its own request"},
    {508, "the router cannot pick one session from the details sent"},
};

// The pieces, joined with nothing in between.
std::string cat(std::initializer_list<std::string_view> pieces) {
    // Adding up the sizes first lets the text be built in one allocation. The pieces are views, so
    // a temporary such as std::to_string(n) in the caller's list works: it lives until the whole
    // call expression ends.
    std::size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : pieces) out += p;
    return out;
}

// The view points into the outcome or at a literal, so it must not outlive the outcome.
std::string_view reason_of(const Outcome& o) { return o.reason ? std::string_view(*o.reason) : "it gave no reason"; }

std::string_view detail_or(const Outcome& o, std::string_view fallback) {
    return o.detail ? std::string_view(*o.detail) : fallback;
}

// Goes through Count so that the singular follows the same rule as a count handed in: 0 gives "0
// live sessions", 1 gives "1 live session".
std::string sessions_of(std::size_t n) { return sessions(Count{std::to_string(n), n == 0, n == 1}); }

// The results as the summaries need them: how many succeeded, and the failed texts joined with
// one space.
struct Tally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::string failed_texts;
};

// Uses the results up, so a summary calls this once, after its early returns. A failed text is
// copied at once because its view is valid only until the next entry is read.
Tally tally(NextEntry next) {
    Tally t;
    Entry e;
    while (next(e)) {
        if (e.ok) {
            ++t.done;
            continue;
        }
        // The count before the increment decides: at the first failure it is 0 and adds no space,
        // so the texts "A" and "B" become "A B" with no blank at either end.
        if (t.failed++) t.failed_texts += ' ';
        t.failed_texts += e.text;
    }
    return t;
}

}  // namespace

std::span<const ErrorCauseText> error_cause_texts() noexcept { return kErrorCauses; }

// Cause 503 finds its clause; 200 is not in the table and gives nullptr, which a caller must test
// before making a string of it.
const char* error_cause_text(std::uint32_t cause) noexcept {
    for (const auto& e : kErrorCauses)
        if (e.cause == cause) return e.text;
    return nullptr;
}

Said describe(const Outcome& o, std::string_view username, std::string_view router, std::string_view port) {
    switch (o.status) {
        case Status::done:
            return {true, cat({username, " was disconnected from ", router,
                               ". The session shows as ended as soon as the router confirms it, usually within "
                               "seconds."})};
        case Status::refused:
            // Tested before the reason is used, because a session the router no longer knows calls
            // for tidying the record. The result still counts as not done.
            if (o.session_gone)
                return {false, cat({router, " says this session no longer exists there. If it is still listed here, "
                                            "use Mark as ended to tidy the record."})};
            return {false, cat({router, " refused to disconnect ", username, ": ", reason_of(o), "."})};
        case Status::bad_reply:
            return {false, cat({router, " answered, but the answer failed the security check, so it was ignored (",
                                detail_or(o, "invalid reply"), ")."})};
        case Status::other: break;
    }
    // Status::other leaves the switch and lands here, worded as silence from the router. A detail,
    // when present, replaces "no reply" in the brackets.
    return {false, cat({router, " did not answer (", detail_or(o, "no reply"),
                        "). It must accept disconnect requests on port ", port,
                        " - on MikroTik: /radius incoming set accept=yes - and its shared secret must match the one "
                        "here."})};
}

Said describe_speed(const Outcome& o, std::string_view username, std::string_view router, std::string_view rate) {
    switch (o.status) {
        case Status::done: return {true, cat({username, "'s speed on ", router, " is now ", rate, "."})};
        case Status::refused:
            if (o.session_gone) return {false, cat({router, " says ", username, "'s session no longer exists there."})};
            return {false, cat({router, " refused to change ", username, "'s speed: ", reason_of(o), "."})};
        case Status::bad_reply:
            return {false, cat({router, " answered about ", username, ", but the answer failed the security check."})};
        case Status::other: break;
    }
    return {false, cat({router, " did not answer about ", username, " (", detail_or(o, "no reply"), ")."})};
}

std::string sessions(const Count& n) {
    if (n.one) return "1 live session";
    return cat({n.text, " live sessions"});
}

// With nobody online, or with changes not applied at once, this returns before tally and leaves
// the results unread. Staying online because of the Organization's setting is reported as ok.
Said suspension_summary(std::string_view username, std::size_t count, bool applied, NextEntry results) {
    if (count == 0) return {true, cat({username, " was suspended. They were not online."})};
    const std::string online = sessions_of(count);
    if (!applied)
        return {true, cat({username, " was suspended, but is still online (", online,
                           ") until they log out, because this Organization applies changes from the next login. "
                           "Use Disconnect on the Sessions page to end it now."})};
    const Tally t = tally(results);
    if (t.failed == 0)
        return {true, cat({username, " was suspended, and their ", online, count == 1 ? " was" : " were",
                           " disconnected."})};
    // The total comes from count and the failures from the tally: 3 sessions with one failure read
    // "1 of 3 live sessions could not be disconnected".
    return {false, cat({username, " was suspended, but ", std::to_string(t.failed), " of ", online,
                        " could not be disconnected, so they may still be online until they log out: ",
                        t.failed_texts})};
}

// The total is tested first because the applied setting makes no difference when nobody is online.
// Past both early returns, up to three sentences follow the headline.
Said speed_summary(const SpeedChange& c, NextEntry results) {
    if (c.total.zero)
        return {true, cat({c.headline, " Nobody affected is online, so the new speed applies at their next login."})};
    if (!c.applied)
        return {true, cat({c.headline, " ", sessions(c.total), c.total.one ? " keeps" : " keep", " the old speed until ",
                           c.total.one ? "its" : "their",
                           " next login, because this Organization applies changes from the next login."})};
    const Tally t = tally(results);
    std::string text(c.headline);
    // Each part brings its own leading space and is left out at zero. Two done, one failed and one
    // waiting for its next login give all three parts, in that order.
    if (t.done != 0)
        text += cat({" The new speed (", c.rate, ") was applied to ", sessions_of(t.done),
                     " straight away, without disconnecting anyone."});
    if (t.failed != 0)
        text += cat({" ", std::to_string(t.failed), t.failed == 1 ? " could not be changed and gets"
                                                                  : " could not be changed and get",
                     " it at the next login: ", t.failed_texts});
    const char* gets = c.next_login.one ? " gets" : " get";
    // Without a rate there is nothing to push to a router, so the waiting sessions get a different
    // explanation.
    if (!c.next_login.zero && c.has_rate)
        text += cat({" ", sessions(c.next_login), " on routers Quorvane cannot change live", gets, " it at the next login."});
    else if (!c.next_login.zero)
        text += cat({" There is no speed limit to send live, so ", sessions(c.next_login), gets,
                     " the change at the next login."});
    // Sessions waiting for their next login do not count as failures. The move is written out
    // because a local variable named inside a braced list would otherwise be copied.
    return {t.failed == 0, std::move(text)};
}

}  // namespace core::radius
