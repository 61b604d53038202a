// How many failed sign-in attempts are tolerated, and the refusal's wording.
//
// The limits are module attributes read at every call, so a value the host assigns takes effect
// at the next attempt. A count that has reached its limit blocks; the user name's count is
// tested first and the address's only when that one does not block.
#include <glue/glue.hpp>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

glue::Late PASSWORD_PER_USERNAME{":PASSWORD_PER_USERNAME"};
glue::Late PASSWORD_PER_ADDRESS{":PASSWORD_PER_ADDRESS"};
glue::Late TOTP_PER_USERNAME{":TOTP_PER_USERNAME"};
glue::Late TOTP_PER_ADDRESS{":TOTP_PER_ADDRESS"};

bool reached(py::handle count, const glue::Late& limit) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(count.ptr(), limit.get().ptr(), Py_GE));
    if (!result) throw py::error_already_set();
    return glue::truthy(result);
}

bool password_blocked(py::object failures_for_username, py::object failures_from_address) {
    return reached(failures_for_username, PASSWORD_PER_USERNAME) || reached(failures_from_address, PASSWORD_PER_ADDRESS);
}

bool totp_blocked(py::object failures_for_username, py::object failures_from_address) {
    return reached(failures_for_username, TOTP_PER_USERNAME) || reached(failures_from_address, TOTP_PER_ADDRESS);
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Sign-in throttling limits: failed attempts per user name and per client address.";
    m.attr("WINDOW_MINUTES") = 15;
    m.attr("PASSWORD_PER_USERNAME") = 5;
    m.attr("PASSWORD_PER_ADDRESS") = 20;
    m.attr("TOTP_PER_USERNAME") = 5;
    m.attr("TOTP_PER_ADDRESS") = 20;
    m.attr("LOCKED_MESSAGE") = "Too many attempts. For security, please wait a few minutes and then try again.";

    m.def("password_blocked", &password_blocked, "failures_for_username"_a, "failures_from_address"_a,
          "Whether failed password attempts within WINDOW_MINUTES reach a limit.");
    m.def("totp_blocked", &totp_blocked, "failures_for_username"_a, "failures_from_address"_a,
          "Whether failed two-factor code attempts within WINDOW_MINUTES reach a limit.");
}
