// The rules of an Organization's outgoing mail: this server's own mail settings (from the
// QUORVANE_MAIL_* environment variables), the first problem of a set of settings, which settings
// apply to an Organization, the From header, and how a failed attempt to send is worded.
//
// Nothing here opens a connection or keeps state: every function works on the mappings handed
// to it and returns new values. The SMTP, socket and TLS modules are imported only to recognise
// their error classes. The rules themselves are core::mail; this file reads Python values the
// way the host means them ("set" is Python truth, strip and lower are Python's).
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/servers.hpp>

#include "core/mail/mail.hpp"

#include <cstdint>
#include <string>

namespace {
using namespace pybind11::literals;
namespace mail = core::mail;

glue::Lazy formataddr{"email.utils:formataddr"};
glue::Lazy sorted{"builtins:sorted"};
glue::Lazy dict_of{"builtins:dict"};
// Error classes, in the order in which describe_error tests them.
glue::Lazy SMTPAuthenticationError{"smtplib:SMTPAuthenticationError"};
glue::Lazy SMTPRecipientsRefused{"smtplib:SMTPRecipientsRefused"};
glue::Lazy SMTPSenderRefused{"smtplib:SMTPSenderRefused"};
glue::Lazy SMTPNotSupportedError{"smtplib:SMTPNotSupportedError"};
glue::Lazy SSLError{"ssl:SSLError"};
glue::Lazy gaierror{"socket:gaierror"};
glue::Lazy socket_timeout{"socket:timeout"};
glue::Lazy SMTPServerDisconnected{"smtplib:SMTPServerDisconnected"};
glue::Lazy SMTPException{"smtplib:SMTPException"};

glue::Late problem_of{":problem"};

// `mapping.get(key)`: absent keys are absent values.
py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// Present and not empty: Python truth of a value that is not None.
bool set(py::handle value) { return !value.is_none() && glue::truthy(value); }

py::object text_or_empty(py::handle value) { return set(value) ? py::reinterpret_borrow<py::object>(value) : py::str(""); }

py::object stripped(py::handle value) { return text_or_empty(value).attr("strip")(); }

// A port as problem() reads it: a whole number (not a flag), the text of one, or 0.
std::int64_t port_number(py::handle value) {
    if (!set(value) || PyBool_Check(value.ptr())) return 0;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return n;
    }
    if (PyUnicode_Check(value.ptr()))
        return mail::whole_number(glue::utf8(py::reinterpret_borrow<py::object>(value).attr("strip")())).value_or(0);
    return 0;
}

py::dict server_default(py::object env) {
    // The default applies before the blanks go: a value of blanks only gives the empty text.
    py::object security_raw = get(env, "QUORVANE_MAIL_SECURITY");
    py::object security = (set(security_raw) ? security_raw : py::str("starttls")).attr("strip")().attr("lower")();

    py::object port_raw = get(env, "QUORVANE_MAIL_PORT");
    std::int64_t port;
    if (set(port_raw)) {
        port = mail::whole_number(glue::utf8(py::str(port_raw).attr("strip")())).value_or(0);
    } else {
        port = PyUnicode_Check(security.ptr()) ? mail::default_port(glue::utf8(security)) : 587;
    }

    py::dict cfg;
    cfg["host"] = stripped(get(env, "QUORVANE_MAIL_HOST"));
    cfg["port"] = py::int_(port);
    cfg["security"] = security;
    cfg["username"] = stripped(get(env, "QUORVANE_MAIL_USERNAME"));
    cfg["password"] = text_or_empty(get(env, "QUORVANE_MAIL_PASSWORD"));
    cfg["from_address"] = stripped(get(env, "QUORVANE_MAIL_FROM"));
    return cfg;
}

py::str problem(py::object cfg) {
    py::object security = get(cfg, "security");
    mail::Facts facts{
        .host_set = set(get(cfg, "host")),
        .security_usable = PyUnicode_Check(security.ptr()) && mail::is_security(glue::utf8(security)),
        .port = port_number(get(cfg, "port")),
        .from_address_set = set(get(cfg, "from_address")),
        .username_set = set(get(cfg, "username")),
        .password_set = set(get(cfg, "password")),
    };
    return glue::from_utf8(mail::problem(facts));
}

py::tuple effective(py::object own, py::object server, py::object org_name) {
    py::dict settings;
    const char* source;
    if (set(get(own, "use_own_server"))) {
        for (const char* key : {"host", "port", "security", "username", "password", "from_address"})
            settings[key] = get(own, key);  // exactly as they stand: nothing trimmed or defaulted
        source = "own";
    } else {
        settings = dict_of(server);  // a copy (py::dict(d) would share d): the caller's mapping stays as it is
        source = "server";
    }
    py::object from_name = get(own, "from_name"), reply_to = get(own, "reply_to");
    settings["from_name"] = set(from_name) ? from_name : org_name;
    settings["reply_to"] = set(reply_to) ? reply_to : py::str("");
    return py::make_tuple(settings, py::str(source), problem_of(settings));
}

py::object sender(py::object cfg) {
    py::object name = get(cfg, "from_name");
    py::object display = py::str("");
    if (set(name))
        display = PyUnicode_Check(name.ptr()) ? py::object(glue::from_utf8(mail::without_line_breaks(glue::utf8(name))))
                                              : name;
    py::object address = cfg.attr("__getitem__")("from_address");  // a missing address is a KeyError
    return formataddr(py::make_tuple(display, address));
}

bool is_a(py::handle exc, const glue::Lazy& cls) {
    int r = PyObject_IsInstance(exc.ptr(), cls.handle().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

std::string class_name(py::handle exc) { return glue::utf8(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__")); }

py::str describe_error(py::object exc, py::object cfg) {
    std::string host = glue::str_utf8(cfg.attr("get")("host", ""));
    std::string port = glue::str_utf8(cfg.attr("get")("port", ""));
    mail::Failure kind;
    std::string detail;
    if (is_a(exc, SMTPAuthenticationError)) {
        kind = mail::Failure::authentication;
    } else if (is_a(exc, SMTPRecipientsRefused)) {
        kind = mail::Failure::recipients_refused;
        py::list names;
        py::object refused = glue::getattr_or(exc, "recipients", py::dict());
        if (set(refused))
            for (py::handle address : refused) names.append(py::str(address));
        detail = glue::utf8(py::str(", ").attr("join")(sorted(names)));
    } else if (is_a(exc, SMTPSenderRefused)) {
        kind = mail::Failure::sender_refused;
        detail = glue::str_utf8(cfg.attr("get")("from_address", ""));
    } else if (is_a(exc, SMTPNotSupportedError)) {
        kind = mail::Failure::not_supported;
    } else if (is_a(exc, SSLError)) {
        kind = mail::Failure::tls;
        py::object reason = glue::getattr_or(exc, "reason");  // an SSLError made by hand has none
        detail = set(reason) ? glue::str_utf8(reason) : std::string("TLS error");
    } else if (is_a(exc, gaierror)) {
        kind = mail::Failure::name_not_found;
    } else if (is_a(exc, socket_timeout) || PyObject_IsInstance(exc.ptr(), PyExc_TimeoutError) == 1) {
        kind = mail::Failure::timeout;
    } else if (PyObject_IsInstance(exc.ptr(), PyExc_ConnectionRefusedError) == 1) {
        kind = mail::Failure::connection_refused;
    } else if (is_a(exc, SMTPServerDisconnected)) {
        kind = mail::Failure::disconnected;
    } else if (is_a(exc, SMTPException) || PyObject_IsInstance(exc.ptr(), PyExc_OSError) == 1) {
        kind = mail::Failure::other_smtp_or_os;
        detail = class_name(exc);
    } else {
        kind = mail::Failure::other;
        detail = class_name(exc);
    }
    return glue::from_utf8(mail::describe(kind, host, port, detail));
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Mail settings rules: this server's settings, the first problem, the settings in force, "
              "the From header and the wording of a failed mail.";
    glue::load(formataddr, sorted, SMTPAuthenticationError, SMTPRecipientsRefused, SMTPSenderRefused, SMTPNotSupportedError,
               SSLError, gaierror, socket_timeout, SMTPServerDisconnected, SMTPException);

    py::tuple security(mail::kSecurity.size());
    for (std::size_t i = 0; i < mail::kSecurity.size(); ++i) security[i] = glue::from_utf8(mail::kSecurity[i]);
    m.attr("SECURITY") = security;
    py::dict ports;
    for (auto s : mail::kSecurity) ports[glue::from_utf8(s)] = mail::default_port(s);
    m.attr("DEFAULT_PORTS") = ports;

    m.def("server_default", &server_default, "env"_a,
          "This server's mail settings from the QUORVANE_MAIL_* variables of `env`: host, port, security, "
          "username, password, from_address.");
    m.def("problem", &problem, "cfg"_a,
          "The first problem of a mail settings mapping, as short lower-case text; empty when usable.");
    m.def("effective", &effective, "own"_a, "server"_a, "org_name"_a,
          "(settings, source, problem): the Organization's own settings when it uses its own server, else a "
          "copy of `server`; the sender's name and Reply-To always come from the Organization.");
    m.def("sender", &sender, "cfg"_a, "The From header value of the settings.");
    m.def("server_address_problem", [](py::object host) { return glue::local_server_problem(host, "mail server"); },
          "host"_a,
          "The sentence refusing an Organization's own mail server that is this machine itself (a loopback, "
          "link-local or own address, also as what a name resolves to), or None; none when the ALLOW_LOCAL_SERVERS "
          "setting allows such servers.");
    m.def("describe_error", &describe_error, "exc"_a, "cfg"_a,
          "One text for staff about the error raised while sending with `cfg`; never the error's own message.");
}
