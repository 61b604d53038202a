// apps.subscribers.caps: when an allowance is used up, whether to cap or lift a subscriber, and
// the slowed rate text of a plan.
//
// Allowances and usage arrive as the host's number objects (int, Decimal, float) and are compared
// as Python compares them, so a Decimal allowance stays exact and a huge byte count never wraps;
// the decision table and the rate text are the core's.
#include <glue/glue.hpp>

#include "core/caps/caps.hpp"

#include <climits>
#include <cstdint>
#include <optional>

namespace {

using namespace pybind11::literals;
namespace cc = core::caps;

const char* const kCap = "cap";
const char* const kLift = "lift";

bool less_than_zero(py::handle v) {
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool at_least(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object slow_rate(py::object download_mbps, py::object upload_mbps) {
    if (!glue::truthy(download_mbps)) return py::none();
    if (!glue::truthy(upload_mbps)) return py::none();
    // A negative speed is no rate at all.
    if (less_than_zero(download_mbps) || less_than_zero(upload_mbps)) return py::none();
    // int(speed): an integer unchanged, any other number truncated toward zero.
    py::int_ down = glue::int_of(download_mbps), up = glue::int_of(upload_mbps);
    std::optional<long long> d = glue::int64_of(down), u = glue::int64_of(up);
    if (d && u) return py::str(cc::rate_text(*u, *d));
    // Beyond 64 bits: the same text, in Python's digits (a truncated 0 still becomes 1).
    auto text = [](const py::int_& v, std::optional<long long> small) {
        return small ? std::to_string(cc::router_speed(*small)) : glue::str(v);
    };
    return py::str(text(up, u) + "M/" + text(down, d) + "M");
}

// The value of an int that fits in 64 bits, for the comparisons below that need no Python
// objects; nothing for any other value (a bool, a Decimal, a float, a huge int), which Python
// compares instead.
std::optional<long long> small_int(py::handle v) {
    if (!PyLong_CheckExact(v.ptr())) return std::nullopt;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return x;
}

// used >= cap_gb * 1,000,000,000, the product in the allowance's own number type.
bool data_used_up(py::handle used, py::handle cap_gb) {
    auto u = small_int(used), gb = small_int(cap_gb);
    if (u && gb && *gb >= 0 && *gb <= INT64_MAX / cc::kBytesPerGb) return *u >= *gb * cc::kBytesPerGb;
    return at_least(used, py::reinterpret_borrow<py::object>(cap_gb) * py::int_(cc::kBytesPerGb));
}

// seconds >= float(cap_hours) * 3600.0, compared as Python compares a number with a float.
bool time_used_up(py::handle seconds, py::handle cap_hours) {
    PyObject* f = PyNumber_Float(cap_hours.ptr());
    if (!f) throw py::error_already_set();
    double limit = PyFloat_AS_DOUBLE(f) * cc::kSecondsPerHour;
    Py_DECREF(f);
    // An int below 2**53 converts to a double exactly, so the double comparison is Python's.
    auto s = small_int(seconds);
    if (s && *s > -(1LL << 53) && *s < (1LL << 53)) return static_cast<double>(*s) >= limit;
    return at_least(seconds, py::float_(limit));
}

py::set over(py::object used, py::object cap_gb, py::object seconds, py::object cap_hours) {
    py::set gone;
    if (glue::truthy(cap_gb) && data_used_up(used, cap_gb)) gone.add(py::str("data"));
    if (glue::truthy(cap_hours) && time_used_up(seconds, cap_hours)) gone.add(py::str("time"));
    return gone;
}

py::object decide(py::object used, py::object cap_gb, py::object capped_period, py::object period_start,
                  py::object active, py::object seconds, py::object cap_hours) {
    // Whether over() would give a non-empty set, asked in the same order.
    bool used_up = glue::truthy(cap_gb) && data_used_up(used, cap_gb);
    used_up = (glue::truthy(cap_hours) && time_used_up(seconds, cap_hours)) || used_up;
    bool capped = !capped_period.is_none();
    // Each side is tested only where it matters: the period only for a capped subscriber, the
    // status only for one that is not capped.
    bool same_period = capped && !glue::ne(capped_period, period_start);
    bool is_active = !capped && glue::truthy(active);
    switch (cc::decide(capped, same_period, used_up, is_active)) {
        case cc::Decision::cap: return py::str(kCap);
        case cc::Decision::lift: return py::str(kLift);
        case cc::Decision::none: break;
    }
    return py::none();
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("CAP") = py::str(kCap);
    m.attr("LIFT") = py::str(kLift);
    m.def("slow_rate", &slow_rate, "download_mbps"_a, "upload_mbps"_a,
          "The rate text \"<up>M/<down>M\" of the slowed speeds, or None when either is missing.");
    m.def("over", &over, "used"_a, "cap_gb"_a, "seconds"_a = 0, "cap_hours"_a = py::none(),
          "The set of used-up allowances: \"data\", \"time\", both or neither.");
    m.def("decide", &decide, "used"_a, "cap_gb"_a, "capped_period"_a, "period_start"_a, "active"_a,
          "seconds"_a = 0, "cap_hours"_a = py::none(), "CAP, LIFT or None for one subscriber.");
}
