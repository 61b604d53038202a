/*
 * Works out whether a login would be accepted and explains it, from facts already gathered in
 * Facts. assess adds a step for each check in a fixed order and collects the failures separately
 * in `reasons`; an empty list at the end means acceptance. It goes on after a failure, so staff
 * see all the problems at once. Notes, the router and the directory do not affect the verdict.
 */
#include "core/login/assess.hpp"

namespace core::login {

std::string speed_text(const std::optional<std::string>& download, const std::optional<std::string>& upload) {
    // One missing side reads as "unlimited": a download of "50" with no upload gives "50 Mbps down
    // / unlimited up".
    if (!download && !upload) return "no speed limit";
    return (download ? *download : "unlimited") + " Mbps down / " + (upload ? *upload : "unlimited") + " up";
}

Result assess(const Facts& f) {
    Result r;
    // Without a subscriber the remaining facts describe nobody, so this is the one refusal that
    // skips the other checks.
    if (!f.found) {
        r.steps.push_back({kNo, "There is no subscriber called '" + f.username + "' in this Organization."});
        r.summary = f.username + " would be refused: no such subscriber in this Organization.";
        return r;
    }
    std::vector<std::string> reasons;
    if (f.status == "active") {
        r.steps.push_back({kOk, "The account is active."});
    } else {
        r.steps.push_back({kNo, "The account is " + f.status + "."});
        reasons.push_back("the account is " + f.status);
    }
    // Only the action "cut" refuses the login. Any other cap slows the subscriber and adds a note,
    // and the usage figure is shown only when there is no cap.
    if (f.cap && f.cap->action == "cut") {
        r.steps.push_back({kNo, "The allowance is used up, and this plan cuts off until it resets on " + f.cap->reset + "."});
        reasons.push_back("the allowance is used up until " + f.cap->reset);
    } else if (f.cap) {
        r.steps.push_back(
            {kNote, "The allowance is used up, so this plan slows them to " + f.cap->slow + " until " + f.cap->reset + "."});
    } else if (!f.usage.empty()) {
        r.steps.push_back({kOk, "Allowance this period: " + f.usage + "."});
    }
    if (f.password_ok) {
        r.steps.push_back({kOk, f.password_message});
    } else {
        r.steps.push_back({kNo, f.password_message});
        reasons.push_back("the password check failed");
    }
    if (!f.router.empty()) r.steps.push_back({kOk, f.router + " belongs to this Organization."});
    if (f.directory)
        r.steps.push_back({kNote,
                           "Passwords are checked against your directory, so the router must send them with PAP (CHAP "
                           "and MS-CHAP cannot be checked against a directory)."});
    if (!reasons.empty()) {
        r.summary = f.username + " would be refused: ";
        // A suspended account with a wrong password ends as "the account is suspended; the
        // password check failed".
        for (std::size_t i = 0; i < reasons.size(); ++i) r.summary += (i ? "; " : "") + reasons[i];
        r.summary += ".";
        return r;
    }
    r.accepted = true;
    // A cap that is still present here is a slowing one, since a cutting one has already added a
    // reason and returned above.
    const std::string speed = f.cap ? f.cap->slow + " (slowed: allowance used up)" : f.speed;
    r.summary = f.username + " would be accepted, at " + speed + ".";
    return r;
}

}  // namespace core::login
