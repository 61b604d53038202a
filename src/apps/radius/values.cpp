// Which texts may be written as values into FreeRADIUS's SQL tables: the rule of
// core::radius::value_problem, for the host's row writer, and the rule for a new subscriber's
// user name, for the importer. The forms apply the same rules in C++.
#include <glue/glue.hpp>

#include "core/radius/values.hpp"

#include <string>

namespace {

using namespace pybind11::literals;
namespace cr = core::radius;

// Accepts only a str or a subclass of it and converts nothing: the int 7 raises TypeError instead
// of being checked as "7". `what` becomes the start of that error's text.
std::string text_of(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) throw py::type_error(std::string(what) + " must be text");
    return glue::utf8(value);
}

// Turns a verdict into the Python result: None for no problem, otherwise the message. `max_bytes`
// only words the message here, so it should be the limit the check used.
py::object answer(cr::ValueProblem problem, std::size_t max_bytes) {
    if (problem == cr::ValueProblem::none) return py::none();
    return py::str(cr::message(problem, max_bytes));
}

// A bad value comes back as a message, while a wrong argument raises: TypeError for a non-text,
// ValueError for an unknown kind. The kind is checked first, so its error wins when both arguments
// are wrong.
py::object value_problem(py::object value, py::object kind, std::size_t max_bytes) {
    std::optional<cr::ValueKind> k = cr::value_kind(text_of(kind, "the kind"));
    if (!k) throw py::value_error("the kind must be \"text\", \"integer\" or \"octets\"");
    return answer(cr::value_problem(*k, text_of(value, "a RADIUS value"), max_bytes), max_bytes);
}

py::object name_problem(py::object name) {
    return answer(cr::name_problem(text_of(name, "a RADIUS user name")), cr::kMaxValue);
}

// Does not go through answer(), because this rule has its own problem type and its message takes
// no byte limit.
py::object username_problem(py::object name) {
    cr::UsernameProblem problem = cr::username_problem(text_of(name, "a RADIUS user name"));
    if (problem == cr::UsernameProblem::none) return py::none();
    return py::str(std::string(cr::username_message(problem)));
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("MAX_VALUE") = cr::kMaxValue;
    // Not applied by default: value_problem falls back to MAX_VALUE, so a caller wanting this
    // limit passes it as max_bytes.
    m.attr("MAX_VENDOR_VALUE") = cr::kMaxVendorValue;
    m.def("value_problem", &value_problem, "value"_a, "kind"_a = "text", "max_bytes"_a = cr::kMaxValue,
          "Why FreeRADIUS would not send `value` as typed for an attribute of this kind (\"text\", "
          "\"integer\" or \"octets\") holding max_bytes, as a message for staff; None when it would.");
    m.def("name_problem", &name_problem, "name"_a,
          "Why `name` may not be a RADIUS user name (a leading back-quote, a control character), as a "
          "message for staff; None when it may.");
    m.def("username_problem", &username_problem, "name"_a,
          "Why `name` may not be a new subscriber's user name (one that FreeRADIUS matches and the API's "
          "addresses carry), as a message that names the allowed characters; None when it may.");
}
