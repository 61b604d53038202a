// Holds staff of an Organization that requires two-factor sign-in to enrolment: a signed-in user
// without a confirmed TOTP device who belongs to any such Organization reaches only the set-up
// page, the sign-out page and the static and media files; any other request gets an error
// flash and a redirect to the set-up page.
//
// Anonymous users and users with a confirmed device cost no query; the others one existence
// query per request. Every test is made on `path_info`, the path within the application (what
// the URL table matches), never on the whole `path`: the script prefix in front of it can come
// from the request (a WSGI server may take SCRIPT_NAME from a header), and a prefix such as
// "/static/x" must not make every page a static file. The static and media prefixes are taken
// within the application too (without the script prefix the framework may have put in front).
// A prefix that covers the whole site, "/" (which is also what the framework makes of an empty
// MEDIA_URL under a script prefix), would let every path through and is skipped like an empty one.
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

bool exempt_prefix(py::handle path_info, py::handle prefix) {
    if (prefix.is_none() || !glue::truthy(prefix) || !PyUnicode_Check(prefix.ptr())) return false;
    py::object in_app = py::reinterpret_borrow<py::object>(prefix);
    py::object script = get_script_prefix();
    if (glue::ne(script, py::str("/")) && glue::truthy(in_app.attr("startswith")(script)))
        in_app = py::str("/") + in_app.attr("removeprefix")(script);
    if (glue::eq(in_app, py::str("/"))) return false;
    return glue::truthy(path_info.attr("startswith")(in_app));
}

bool is_allowed(py::object, py::object request) {
    py::object path_info = request.attr("path_info");
    if (exempt_prefix(path_info, settings.attr("STATIC_URL"))) return true;
    if (exempt_prefix(path_info, glue::getattr_or(settings.get(), "MEDIA_URL"))) return true;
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
