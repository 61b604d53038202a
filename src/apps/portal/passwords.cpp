// The customer portal's password rules: the problems of a new password, the texts that go with
// them, and the keyed mark of a stored password. The rules and texts are core::portal.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/text.hpp>

#include "core/portal/passwords.hpp"

#include <string>

namespace {
using namespace pybind11::literals;
namespace portal = core::portal;

// Each value is first brought to code points by glue::text_form, then judged in the order a person
// fills in the form: current password, new one, repetition. The result maps a form field to its
// message, and an empty dict means the change may go ahead. Whether the current password is right
// is not decided here, just whether it was given.
py::dict problems(py::object current, py::object new_password, py::object again, py::object username) {
    py::dict out;
    std::u32string cur = glue::text_form(current), fresh = glue::text_form(new_password);
    // No return here, so a missing current password and a bad new one are reported together.
    if (cur.empty()) out["current_password"] = glue::from_utf8(portal::kCurrentMissing);
    // The user name is lower-cased by the interpreter's own rules (a Kelvin sign included).
    std::u32string user = username.is_none() ? std::u32string() : glue::text_form(py::str(username).attr("lower")());
    // With no user name, user is the empty string, and the core gets it as such.
    std::string problem = portal::new_password_problem(cur, fresh, user);
    if (!problem.empty()) {
        out["new_password"] = glue::from_utf8(problem);
        // The repetition is left unjudged while the new password itself is refused, so one mistake
        // does not bring two messages.
        return out;
    }
    std::u32string second = glue::text_form(again);
    if (second.empty())
        out["new_password_again"] = glue::from_utf8(portal::kAgainMissing);
    else if (second != fresh)
        out["new_password_again"] = glue::from_utf8(portal::kNoMatch);
    return out;
}

py::str mark(py::object secret, py::object subscriber_id, py::object stored_password) {
    // None gives the empty mark before the other two arguments are converted. An empty string is
    // not None and does get a mark.
    if (stored_password.is_none()) return py::str("");
    // Strict UTF-8, as the interpreter's encode() gives it (a lone surrogate is refused).
    auto utf8 = [](py::handle v) { return glue::utf8_strict(py::str(v)); };
    // Each argument passes through str() first, so a subscriber id of 42 and one of "42" give the
    // same mark.
    return glue::from_utf8(portal::mark(utf8(secret), utf8(subscriber_id), utf8(stored_password)));
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("MIN_LENGTH") = portal::kMinLength;
    m.attr("MAX_LENGTH") = portal::kMaxLength;
    py::list rules;
    rules.append(glue::from_utf8(portal::with_number(portal::kRules[0], portal::kMinLength)));
    // Rule 0 took the minimum length above; rules 1 to 3 go out as they stand. The bound is
    // written by hand, so a rule added to kRules needs it raised.
    for (int i = 1; i < 4; ++i) rules.append(glue::from_utf8(portal::kRules[i]));
    m.attr("RULES") = rules;
    m.attr("CURRENT_WRONG") = glue::from_utf8(portal::kCurrentWrong);
    m.attr("CURRENT_MISSING") = glue::from_utf8(portal::kCurrentMissing);
    m.attr("NEW_MISSING") = glue::from_utf8(portal::kNewMissing);
    m.attr("TOO_SHORT") = glue::from_utf8(portal::with_number(portal::kTooShort, portal::kMinLength));
    m.attr("TOO_LONG") = glue::from_utf8(portal::with_number(portal::kTooLong, portal::kMaxLength));
    m.attr("BAD_CHARACTERS") = glue::from_utf8(portal::kBadCharacters);
    m.attr("EDGE_SPACES") = glue::from_utf8(portal::kEdgeSpaces);
    m.attr("SAME_AS_USERNAME") = glue::from_utf8(portal::kSameAsUsername);
    m.attr("SAME_AS_CURRENT") = glue::from_utf8(portal::kSameAsCurrent);
    m.attr("AGAIN_MISSING") = glue::from_utf8(portal::kAgainMissing);
    m.attr("NO_MATCH") = glue::from_utf8(portal::kNoMatch);
    m.attr("CHANGED") = glue::from_utf8(portal::kChanged);
    m.attr("DIRECTORY") = glue::from_utf8(portal::kDirectory);
    m.attr("NOT_SET") = glue::from_utf8(portal::kNotSet);
    // The keyword is "new", which C++ reserves, hence the parameter's longer name.
    m.def("problems", &problems, "current"_a, "new"_a, "again"_a, "username"_a,
          "{field: message} of what is wrong with a password change; empty when it is acceptable.");
    m.def("mark", &mark, "secret"_a, "subscriber_id"_a, "stored_password"_a,
          "HMAC-SHA-256 mark of the stored password, as 64 lower-case hex digits; \"\" when none is stored.");
}
