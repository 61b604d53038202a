// Checks of directory settings values, each returning a message for staff or None, and the
// normal form of a pasted CA certificate (which is also the form it is stored in).
//
// These are the one guard against FreeRADIUS configuration injection: the generated module holds
// the values as quoted text without escaping. The work is done on code points in the core
// (src/core/ldap/checks.hpp), so lengths, line breaks and white space are Python's and every
// pattern matches the whole value.
#include <glue/glue.hpp>
#include <glue/servers.hpp>
#include <glue/text.hpp>

#include "core/ldap/checks.hpp"

#include <glue/module.hpp>

namespace {

namespace c = core::ldap;
using glue::text_arg;
using glue::to_str;

glue::Lazy re_compile{"re:compile"};

py::object message_if(bool problem, std::string_view message) {
    if (!problem) return py::none();
    return to_str(message);
}

py::bool_ is_ip_address(py::object value) { return py::bool_(c::is_ip_address(text_arg(value))); }

py::object host_problem(py::object value) {
    return message_if(c::host_problem(text_arg(value)), c::kHostMessage);
}

py::object server_address_problem(py::object value) {
    return glue::local_server_problem(value, "directory server");
}

py::object attribute_problem(py::object value) {
    return message_if(c::attribute_problem(text_arg(value)), c::kAttributeMessage);
}

py::object unsafe_char_problem(py::object value) {
    return message_if(c::unsafe_char_problem(text_arg(value)), c::kUnsafeMessage);
}

py::str normalise_ca_certificate(py::object value) {
    return to_str(c::normalise_ca_certificate(text_arg(value)));
}

py::object ca_certificate_problem(py::object value) {
    c::CaProblem p = c::ca_certificate_problem(text_arg(value));
    return message_if(p != c::CaProblem::none, c::ca_message(p));
}

}  // namespace

GLUE_MODULE(m) {
    using namespace pybind11::literals;
    m.attr("_HOST_RE") = re_compile(to_str(c::kHostPattern));
    m.attr("_ATTRIBUTE_RE") = re_compile(to_str(c::kAttributePattern));
    m.attr("_CA_LINE_RE") = re_compile(to_str(c::kCaLinePattern));
    m.attr("_UNSAFE") = py::reinterpret_steal<py::object>(PyFrozenSet_New(to_str(c::kUnsafe).ptr()));
    m.attr("BEGIN") = to_str(c::kBegin);
    m.attr("END") = to_str(c::kEnd);

    m.def("is_ip_address", &is_ip_address, "value"_a,
          "True when the whole value is an IPv4 or IPv6 address (nothing trimmed, no brackets).");
    m.def("host_problem", &host_problem, "value"_a, "The message for a value that is no server name, or None.");
    m.def("server_address_problem", &server_address_problem, "value"_a,
          "The message for a server that is this machine itself (a loopback, link-local or own address, also "
          "as what a name resolves to), or None; None too when the ALLOW_LOCAL_SERVERS setting allows such servers.");
    m.def("unsafe_char_problem", &unsafe_char_problem, "value"_a,
          "The message for a value holding a character FreeRADIUS's configuration would misread, or None.");
    m.def("attribute_problem", &attribute_problem, "value"_a,
          "The message for a value that is no LDAP attribute name, or None.");
    m.def("normalise_ca_certificate", &normalise_ca_certificate, "value"_a,
          "The trimmed non-blank lines of a CA text joined by line feeds (possibly empty).");
    m.def("ca_certificate_problem", &ca_certificate_problem, "value"_a,
          "The message for a CA text that is not a sequence of PEM CERTIFICATE blocks, or None.");
}
