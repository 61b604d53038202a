// Voucher codes and the state decisions of prepaid vouchers.
//
// Pure functions with the host's number and time semantics: limits are multiplied and compared
// as the Python values they are (an integer or Decimal limit stays exact), states are compared
// by equality of their text values, and truth is Python truth. The code symbols and the order of
// the state rules come from core::vouchers.
#include <glue/glue.hpp>

#include "core/vouchers/vouchers.hpp"

#include <string>

namespace {

using namespace pybind11::literals;
namespace cv = core::vouchers;

glue::Lazy timedelta{"datetime:timedelta"};

// The constants are interned texts, so `decide` hands back the very objects the module holds.
py::str constant(std::string_view text) {
    PyObject* s = PyUnicode_InternFromString(std::string(text).c_str());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}
py::str alphabet() { return constant(cv::kAlphabet); }
py::str activate() { return constant("activate"); }
py::str expire() { return constant("expire"); }
py::str use_up() { return constant("use_up"); }
py::str unused() { return constant("unused"); }
py::str active() { return constant("active"); }

py::object make_code(py::object prefix, py::object length, py::object pick) {
    bool own_chooser = glue::truthy(pick);
    py::str text(prefix);
    Py_ssize_t n = glue::index_of(length);
    if (n <= 0) return text;
    if (!own_chooser) return text + py::str(cv::random_symbols(static_cast<std::size_t>(n)));
    py::str symbols = alphabet();
    py::list picked;
    for (Py_ssize_t i = 0; i < n; ++i) picked.append(pick(symbols));
    // str.join refuses a result that is not text with the interpreter's own TypeError.
    return text + py::str("").attr("join")(picked);
}

py::object expiry_from(py::object activated_at, py::object duration_hours) {
    if (!glue::truthy(duration_hours)) return py::none();
    py::float_ hours(duration_hours);  // float(): numbers and numeric texts
    return activated_at + timedelta("hours"_a = hours);
}

bool over_data_of(py::handle used_bytes, py::handle cap_mb) {
    if (!glue::truthy(cap_mb)) return false;
    py::object limit = py::reinterpret_borrow<py::object>(cap_mb) * py::int_(cv::kBytesPerMb);
    return py::reinterpret_borrow<py::object>(used_bytes) >= limit;
}

py::object decide(py::object state, py::object now, py::object first_session_at, py::object expires_at,
                  py::object used_bytes, py::object cap_mb) {
    cv::State kind = glue::eq(state, unused())   ? cv::State::unused
                     : glue::eq(state, active()) ? cv::State::active
                                                 : cv::State::other;
    cv::Action action = cv::decide(
        kind, !first_session_at.is_none(),
        [&] { return !expires_at.is_none() && now >= expires_at; },
        [&] { return over_data_of(used_bytes, cap_mb); });
    switch (action) {
        case cv::Action::activate: return activate();
        case cv::Action::expire: return expire();
        case cv::Action::use_up: return use_up();
        case cv::Action::none: break;
    }
    return py::none();
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("ALPHABET") = alphabet();
    m.attr("ACTIVATE") = activate();
    m.attr("EXPIRE") = expire();
    m.attr("USE_UP") = use_up();
    m.attr("UNUSED") = unused();
    m.attr("ACTIVE") = active();
    m.def("make_code", &make_code, "prefix"_a = py::str(""), "length"_a = cv::kDefaultLength,
          "pick"_a = py::none(),
          "A voucher code: str(prefix) followed by `length` symbols of ALPHABET, each from pick(ALPHABET) "
          "or, without a chooser, from the secure random source.");
    m.def("expiry_from", &expiry_from, "activated_at"_a, "duration_hours"_a,
          "activated_at plus duration_hours hours, or None when the duration is false.");
    m.def(
        "over_data",
        [](py::object used_bytes, py::object cap_mb) { return over_data_of(used_bytes, cap_mb); },
        "used_bytes"_a, "cap_mb"_a, "Whether used_bytes >= cap_mb * 1,000,000; False without a limit.");
    m.def("decide", &decide, "state"_a, "now"_a, "first_session_at"_a, "expires_at"_a, "used_bytes"_a,
          "cap_mb"_a, "What the voucher check must do now: ACTIVATE, EXPIRE, USE_UP or None.");
}
