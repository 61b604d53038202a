// Why FreeRADIUS refused a login, in one plain sentence, for the connection log and the login
// pages: `explain(reply, reason)` undoes the =XX escapes of the stored reason, recognises the
// system's reject tags and the known FreeRADIUS and directory phrases, explains a directory's bind
// refusal by its Active Directory sub-code, and otherwise shows FreeRADIUS's own text, cut to a
// readable length. The rules are core::login's; the directory's sub-code sentences are
// apps.accounts.havrento's USER_BIND_REASONS, taken when this module loads.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/text.hpp>

#include "core/login/reasons.hpp"

#include <string>

namespace {
using namespace pybind11::literals;
namespace login = core::login;

glue::Late USER_BIND_REASONS{":USER_BIND_REASONS"};  // published: the directory's table itself

// The stored reason as code points: None is no reason; anything but text is refused.
std::optional<std::u32string> reason_of(py::handle v) {
    if (v.is_none()) return std::nullopt;
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("a reason must be str or None, not ") + Py_TYPE(v.ptr())->tp_name);
    return glue::code_points(v);
}

// Lower-casing and word characters exactly as the interpreter's str.lower() and its regular
// expressions have them (the Kelvin sign lower-cases to "k", a dotted capital I to two code points).
const login::TextRules kRules{
    [](std::u32string_view t) { return glue::code_points(glue::to_str(t).attr("lower")()); },
    glue::word_char,
};

py::str decode(py::object text) {
    std::optional<std::u32string> t = reason_of(text);
    return glue::to_str(t ? login::decode(*t) : std::u32string());
}

py::object explain(py::object reply, py::object reason) {
    if (PyUnicode_Check(reply.ptr()) && glue::eq(reply, py::str("Access-Accept"))) return py::str("");
    std::optional<std::u32string> r = reason_of(reason);
    login::Explanation e = login::explain(r ? std::optional<std::u32string_view>(*r) : std::nullopt, kRules);
    if (!e.bind_code) return glue::to_str(e.text);
    py::object table = USER_BIND_REASONS.get();
    py::object sentence = table.attr("get")(py::str(*e.bind_code));
    return sentence.is_none() ? py::object(table[py::str("52e")]) : sentence;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Plain-English explanations of the reasons FreeRADIUS records for refused logins.";
    // A directory's bind sub-codes and their sentences; without the directory check module this
    // module does not load.
    glue::publish(m, {{"USER_BIND_REASONS", "apps.accounts.havrento:USER_BIND_REASONS"}});
    py::dict codes;
    for (const auto& [tag, explanation] : login::kCodes) codes[glue::to_str(tag)] = glue::to_str(explanation);
    m.attr("CODES") = codes;
    m.attr("NO_REASON") = glue::to_str(login::kNoReason);
    m.def("decode", &decode, "text"_a, "The reason with its =XX escapes undone (at most six passes).");
    m.def("explain", &explain, "reply"_a, "reason"_a,
          "\"\" for an accepted attempt, else one sentence that says why the login was refused.");
}
