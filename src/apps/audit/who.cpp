// Who did an action and from where: the `Who` record, the actor kinds, the client address of a
// request, the records for a staff member and for an API key, and the name an actor is shown by.
//
// The client address is the connection's own address. Only when the connection comes from one
// of the reverse proxies in the AUDIT_TRUSTED_PROXIES setting (read at every call) is the proxy's
// X-Real-IP header believed, and then only when it holds a plain IPv4 or IPv6 address: a proxy
// that hands on a client's own header must not let the client write any text it likes into the
// audit trail (or break an address-typed column and with it the audited change).
#include <glue/glue.hpp>

#include "core/audit/audit.hpp"
#include "core/net/addresses.hpp"

#include <string>

#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

glue::Late Who{":Who"};
glue::Late STAFF{":STAFF"};
glue::Late API{":API"};
glue::Late own_address{":address"};
glue::Lazy namedtuple{"collections:namedtuple"};
glue::Lazy settings{"django.conf:settings"};

// A str header value as UTF-8 (lone surrogates pass as their bytes and so never read as an
// address); anything that is not a str gives the empty text.
std::string header_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return {};
    return glue::utf8(value);
}

py::object address(py::object request) {
    if (request.is_none()) return py::none();
    py::object meta = request.attr("META");
    py::object own = meta.attr("get")("REMOTE_ADDR");
    if (!glue::truthy(own)) return py::none();

    py::list loopback;
    loopback.append("127.0.0.1");
    loopback.append("::1");
    py::object trusted = glue::getattr_or(settings.get(), "AUDIT_TRUSTED_PROXIES", loopback);
    int from_proxy = PySequence_Contains(trusted.ptr(), own.ptr());
    if (from_proxy < 0) throw py::error_already_set();
    if (from_proxy) {
        py::object forwarded = meta.attr("get")("HTTP_X_REAL_IP");
        if (glue::truthy(forwarded)) {
            std::string text = header_text(forwarded);
            std::string_view value = core::audit::strip(text);
            if (core::net::is_ip_address(value)) return py::str(value.data(), value.size());
        }
    }
    return own;
}

py::object staff(py::object request) {
    py::object name = request.attr("user").attr("get_username")();
    py::object where = own_address(request);
    return Who(name, STAFF, where);
}

py::object api_key(py::object request, py::object key_name) {
    py::object name = glue::pct("API key %s", key_name);
    py::object where = own_address(request);
    return Who(name, API, where);
}

py::object name_of(py::object actor) {
    int is_who = PyObject_IsInstance(actor.ptr(), Who.get().ptr());
    if (is_who < 0) throw py::error_already_set();
    return is_who ? actor.attr("name") : actor;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Actor records for the audit trail: who did an action and from which address.";

    py::object who = namedtuple("Who", "name kind address", "module"_a = m.attr("__name__"));
    who.attr("__doc__") = py::str("Who did an action: a name for people, one of KINDS, and the client address or None.");
    m.attr("Who") = who;

    m.attr("STAFF") = py::str("staff");
    m.attr("CUSTOMER") = py::str("customer");
    m.attr("SYSTEM") = py::str("system");
    m.attr("API") = py::str("api");
    m.attr("KINDS") = py::make_tuple(m.attr("STAFF"), m.attr("CUSTOMER"), m.attr("SYSTEM"), m.attr("API"));

    m.def("address", &address, "request"_a,
          "The client address of a request as text, or None: REMOTE_ADDR, or the X-Real-IP address "
          "when the connection comes from one of AUDIT_TRUSTED_PROXIES.");
    m.def("staff", &staff, "request"_a, "The Who of the signed-in staff member of a request.");
    m.def("api_key", &api_key, "request"_a, "key_name"_a, "The Who of a change made through the named API key.");
    m.def("name_of", &name_of, "actor"_a, "The name of a Who; any other value unchanged.");
}
