// Holds staff of an Organization that requires two-factor sign-in to enrolment: a signed-in user
// without a confirmed TOTP device who belongs to any such Organization reaches only the set-up
// page, the sign-out page and the static and media files; any other request gets an error
// flash and a redirect to the set-up page.
//
// Anonymous users and users with a confirmed device cost no query; the others one existence
// query per request. The path is resolved from `path_info` (the part after the script prefix,
// which is what the URL table matches), so a site mounted under a prefix does not send the
// set-up page to itself; the static and media prefixes are compared with the whole `path`. A
// prefix that covers the whole site, "/" or the script prefix itself (which is what the framework
// makes of an empty MEDIA_URL under a prefix), would let every path through and is skipped like
// an empty one.
#include <glue/glue.hpp>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

glue::Lazy settings{"django.conf:settings"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy resolve{"django.urls:resolve"};
glue::Lazy get_script_prefix{"django.urls:get_script_prefix"};
glue::Late Membership{"apps.accounts.models:Membership"};

constexpr const char* kSetupName = "totp-setup";
constexpr const char* kLogoutName = "logout";
constexpr const char* kMessage =
    "Your organization requires two-factor authentication. Set it up now to continue.";

void init(py::object self, py::object get_response) { self.attr("get_response") = get_response; }

py::object call(py::object self, py::object request) {
    py::object response = self.attr("_enforce")(request);
    if (!response.is_none()) return response;
    return self.attr("get_response")(request);
}

bool exempt_prefix(py::handle path, py::handle prefix) {
    if (prefix.is_none() || !glue::truthy(prefix) || glue::eq(prefix, py::str("/")) ||
        glue::eq(prefix, get_script_prefix()))
        return false;
    return glue::truthy(path.attr("startswith")(prefix));
}

bool is_allowed(py::object, py::object request) {
    py::object path = request.attr("path");
    if (exempt_prefix(path, settings.attr("STATIC_URL"))) return true;
    if (exempt_prefix(path, glue::getattr_or(settings.get(), "MEDIA_URL"))) return true;
    py::object path_info = request.attr("path_info");
    try {
        py::object name = resolve(path_info).attr("url_name");
        return glue::eq(name, py::str(kSetupName)) || glue::eq(name, py::str(kLogoutName));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object enforce(py::object self, py::object request) {
    py::object user = glue::getattr_or(request, "user");
    if (user.is_none() || !glue::truthy(user.attr("is_authenticated"))) return py::none();
    py::object device = glue::getattr_or(user, "totp");
    if (!device.is_none() && glue::truthy(device.attr("confirmed"))) return py::none();
    py::object held = glue::objects(Membership)
                          .attr("filter")("user"_a = user, "organization__require_2fa"_a = true)
                          .attr("exists")();
    if (!glue::truthy(held)) return py::none();
    if (glue::truthy(self.attr("_is_allowed")(request))) return py::none();
    glue::messages::error(request, py::str(kMessage));
    return redirect(kSetupName);
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The middleware that holds staff of Organizations requiring two-factor sign-in to enrolment.";
    glue::make_class(m, "Require2FAMiddleware", {})
        .attr("__doc__", py::str("Redirects a signed-in user who must set up two-factor sign-in to the set-up page."))
        .def("__init__", &init, "get_response"_a)
        .def("__call__", &call, "request"_a)
        .def("_enforce", &enforce, "request"_a)
        .def("_is_allowed", &is_allowed, "request"_a)
        .finish();
}
