// apps.subscribers.caps: when an allowance is used up, whether to cap or lift a subscriber, and
// the slowed rate text of a plan.
//
// Allowances and usage arrive as the host's number objects (int, Decimal, float) and are compared
// as Python compares them, so a Decimal allowance stays exact and a huge byte count never wraps;
// the decision table and the rate text are the core's.
#include <glue/glue.hpp>

#include "core/caps/caps.hpp"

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

py::set over(py::object used, py::object cap_gb, py::object seconds, py::object cap_hours) {
    py::set gone;
    if (glue::truthy(cap_gb)) {
        py::object limit = cap_gb * py::int_(cc::kBytesPerGb);  // keeps the allowance's number type
        if (at_least(used, limit)) gone.add(py::str("data"));
    }
    if (glue::truthy(cap_hours)) {
        PyObject* f = PyNumber_Float(cap_hours.ptr());
        if (!f) throw py::error_already_set();
        double hours = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (at_least(seconds, py::float_(hours * cc::kSecondsPerHour))) gone.add(py::str("time"));
    }
    return gone;
}

py::object decide(py::object used, py::object cap_gb, py::object capped_period, py::object period_start,
                  py::object active, py::object seconds, py::object cap_hours) {
    bool used_up = py::len(over(used, cap_gb, seconds, cap_hours)) > 0;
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
