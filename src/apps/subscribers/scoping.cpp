// The RADIUS user names that belong to one Organization, as queries rather than lists.
//
// Accounting rows and login attempts carry a user name but no Organization, so every caller that
// shows or counts them for one Organization filters them with `username__in` on one of these
// queries. They are handed out unevaluated and projected to one column, so the database runs
// them as a subquery of the caller's own statement; nothing is read during the call.
#include <glue/glue.hpp>

#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

// The package's records, imported at load (see below): the module cannot work without them.
glue::Late UsernameOwner{"apps.subscribers.models:UsernameOwner"};
glue::Late Voucher{"apps.subscribers.models:Voucher"};

// The Organization's rows of `model` projected to `field`; the empty query of the same shape
// when there is no Organization (an identity test: an Organization is never "falsy" here).
py::object one_column(py::handle model, const char* field, py::object org) {
    py::object objects = glue::objects(model);
    if (org.is_none()) return objects.attr("none")().attr("values")(field);
    return objects.attr("filter")("organization"_a = org).attr("values")(field);
}

py::object subscriber_usernames(py::object org) { return one_column(UsernameOwner, "username", org); }
py::object voucher_usernames(py::object org) { return one_column(Voucher, "code", org); }

}  // namespace

GLUE_MODULE(m) {
    // Imported now, like `from .models import UsernameOwner, Voucher`: a missing record fails the load.
    glue::load(UsernameOwner, Voucher);
    m.def("subscriber_usernames", &subscriber_usernames, "org"_a,
          "The user names of the Organization's UsernameOwner rows, as an unevaluated values() query.");
    m.def("voucher_usernames", &voucher_usernames, "org"_a,
          "The codes of all the Organization's vouchers, as an unevaluated values() query.");
}
