// FreeRADIUS directory configuration: the record of an Organization's directory settings, the
// names and texts of the generated FreeRADIUS files, the directory connection test with its
// wording and diagnosis, and the installation of the files with check and rollback.
//
// The texts, rules and file steps are in the core (src/core/ldap); this module converts the
// record's fields (read by attribute, so any object with the ten fields will do, and converting
// nothing until a value is used), runs the OpenLDAP tool through the replaceable runner, makes the
// diagnosis's own connection through the replaceable resolve/connect/handshake steps, and turns
// the core's file errors into the host's OSError.
#include <glue/files.hpp>
#include <glue/glue.hpp>
#include <glue/text.hpp>

#include "core/files/files.hpp"
#include "core/ldap/checks.hpp"
#include "core/ldap/freeradius.hpp"
#include "core/ldap/install.hpp"
#include "core/ldap/wording.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace c = core::ldap;
using c::Text;
using glue::text_arg;
using glue::code_points;
using glue::text_form;
using glue::to_str;

glue::Lazy make_dataclass{"dataclasses:make_dataclass"};
glue::Lazy sorted_{"builtins:sorted"};
glue::Lazy os_environ{"os:environ"};
glue::Lazy builtin_dict{"builtins:dict"};
glue::Lazy path_join{"os.path:join"};
glue::Lazy subprocess_run{"subprocess:run"};
glue::Lazy TimeoutExpired{"subprocess:TimeoutExpired"};
glue::Lazy SOCK_STREAM{"socket:SOCK_STREAM"};
glue::Lazy SSLCertVerificationError{"ssl:SSLCertVerificationError"};
glue::Lazy create_default_context{"ssl:create_default_context"};
glue::Lazy CERT_NONE{"ssl:CERT_NONE"};
glue::Lazy GroupNotSet;  // built below
glue::Lazy ServiceUnavailable;  // built below

// Looked up at each use, so the host and tests can replace them.
glue::Late getaddrinfo{"socket:getaddrinfo"};
glue::Late create_connection{"socket:create_connection"};
glue::Late own_diagnose{":diagnose_connection"};
glue::Late own_handshake{":_tls_handshake"};
glue::Late check{":check"};  // published (GLUE_MODULE): the checks this module applies

// These names become the OrgLdap dataclass's constructor parameters in this order, so moving one
// changes what a positional argument means.
constexpr const char* kFields[] = {"org_id",   "server_host",   "port",          "security",    "ca_certificate",
                                   "verify_certificate", "bind_dn", "bind_password", "search_base", "username_attribute"};

// ---- conversions -------------------------------------------------------------------------------

[[noreturn]] void raise_os_error(const c::OsError& e) { glue::raise_os_error(e.error, glue::from_os_path(e.path)); }

// Returns what body returns; raise_os_error does not return, so the return type comes from body
// alone. A Python exception raised inside body is no c::OsError and passes through as it is.
template <class F>
auto os_errors(F&& body) {
    try {
        return body();
    } catch (const c::OsError& e) {
        raise_os_error(e);
    }
}

// Python's bool is a subclass of int, so PyLong_Check alone would take True as the number 1.
bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A whole number for a name or a URI: an integer unchanged, or text holding a decimal whole
// number (blanks around it allowed). A boolean is no id or port.
std::string whole_number(py::handle v) {
    // The id or port stays text from here on, so an integer of any size keeps all its digits.
    if (is_int(v)) return glue::str(v);
    if (PyUnicode_Check(v.ptr())) {
        // Text that is no decimal number raises the ValueError that int() would raise. What is
        // neither an integer nor text, such as None, True or 7.0, falls through to the TypeError.
        if (auto d = c::decimal_of(code_points(v))) return *d;
        throw py::value_error("invalid literal for int() with base 10: " + glue::str(py::repr(v)));
    }
    throw py::type_error(std::string("a whole number or its text is needed, not ") + Py_TYPE(v.ptr())->tp_name);
}

// An integer the wording rules compare with the numbers they name; anything else matches none.
std::optional<long long> small_int(py::handle v) {
    // A bool gets past this test, unlike is_int, which is why settings_problems asks is_int before
    // it uses this for a port.
    if (!PyLong_Check(v.ptr())) return std::nullopt;
    return glue::int64_of(v);
}

// The comparison is exact, so "LDAPS" in capitals gives Security::other, as does any value besides
// the three names. Nothing is raised here; the settings check receives the result as it is.
c::Security security_of(py::handle v) {
    if (glue::eq(v, py::str("ldaps"))) return c::Security::ldaps;
    if (glue::eq(v, py::str("starttls"))) return c::Security::starttls;
    if (glue::eq(v, py::str("none"))) return c::Security::none;
    return c::Security::other;
}

// ---- names, URI, checks ------------------------------------------------------------------------

py::str module_name(py::object org_id) { return to_str(c::module_name(whole_number(org_id))); }
py::str module_rel(py::object org_id) { return to_str(c::module_rel(whole_number(org_id))); }
py::str ca_rel(py::object org_id) { return to_str(c::ca_rel(whole_number(org_id))); }

// Both the generated module and the test's ldapsearch run take their URI from here, so the test
// contacts the address that FreeRADIUS will be given. "starttls" and "none" pass the same false
// flag, since StartTLS begins on a plain connection. A port that is no whole number raises.
Text uri_text(py::handle s) {
    py::object security = s.attr("security");
    py::object host = s.attr("server_host");
    py::object port = s.attr("port");
    return c::uri(glue::eq(security, py::str("ldaps")), text_form(host), whole_number(port));
}

py::str uri_for(py::object s) { return to_str(uri_text(s)); }

// Wrong types of id, port and user-name attribute become flags in the view instead of exceptions,
// so one bad field does not hide the problems of the others.
py::list settings_problems(py::object s) {
    c::SettingsView v;
    py::object org_id = s.attr("org_id");
    // This is stricter than whole_number: the text "7" serves to build a module name but does not
    // count as an integer id here.
    v.org_id_is_integer = is_int(org_id);
    v.security = security_of(s.attr("security"));
    v.server_host = text_form(s.attr("server_host"));
    py::object port = s.attr("port");
    // Both ends are included: 1 and 65535 pass, 0 and 65536 do not. For text such as "636", or for
    // True, the flag is not assigned and keeps the view's initial value.
    if (auto n = is_int(port) ? small_int(port) : std::nullopt) v.port_in_range = *n >= 1 && *n <= 65535;
    v.bind_dn = text_form(s.attr("bind_dn"));
    v.bind_password = text_form(s.attr("bind_password"));
    v.search_base = text_form(s.attr("search_base"));
    py::object attribute = s.attr("username_attribute");
    // None is let through as text here, while render_module refuses it with a TypeError. For any
    // other type the view's attribute text is left unset and the flag alone tells the core.
    v.username_attribute_is_text = attribute.is_none() || PyUnicode_Check(attribute.ptr());
    if (v.username_attribute_is_text) v.username_attribute = text_form(attribute);
    v.verify_certificate = glue::truthy(s.attr("verify_certificate"));
    v.ca_certificate = text_form(s.attr("ca_certificate"));
    py::list out;
    for (const std::string& p : c::settings_problems(v)) out.append(to_str(p));
    return out;
}

// ---- rendering ---------------------------------------------------------------------------------

py::str render_module(py::object s, py::object raddb) {
    c::ModuleText m;
    // The id is converted first because the CA file's path below is built from it.
    m.id = whole_number(s.attr("org_id"));
    m.uri = uri_text(s);
    m.bind_dn = text_form(s.attr("bind_dn"));
    m.bind_password = text_form(s.attr("bind_password"));
    m.search_base = text_form(s.attr("search_base"));
    py::object attribute = s.attr("username_attribute");
    if (!PyUnicode_Check(attribute.ptr()))
        throw py::type_error(std::string("username_attribute must be str, not ") + Py_TYPE(attribute.ptr())->tp_name);
    m.username_attribute = code_points(attribute);
    py::object security = s.attr("security");
    // "ldaps" gives tls without starttls, "starttls" gives both, and "none" gives neither. An
    // unknown value counts as tls, so a bad setting does not quietly produce a module without
    // encryption.
    m.tls = glue::ne(security, py::str("none"));
    m.starttls = glue::eq(security, py::str("starttls"));
    m.verify = glue::truthy(s.attr("verify_certificate"));
    // The path is raddb joined with ca_rel, so for id 7 the module names certs/ldap_org7-ca.pem
    // under raddb. It is filled in whatever the security and verify settings are. The join works
    // on UTF-8 and the result is turned back into code points for the template.
    m.ca_file = c::from_utf8(c::join_normal(glue::utf8(glue::path_text(raddb)), c::ca_rel(m.id)));
    return to_str(c::render_module(m));
}

// Sorting makes the policy text independent of the order in which a set yields its ids. It happens
// on the Python values before conversion, so the integers 10 and 2 come out as 2, 10, whereas the
// texts "10" and "2" would stay in that order. Duplicates are kept, and a mix of integers and text
// raises TypeError.
std::vector<std::string> ordered_ids(py::handle org_ids) {
    std::vector<std::string> ids;
    for (py::handle id : sorted_(org_ids)) ids.push_back(whole_number(id));
    return ids;
}

py::str render_select_policy(py::object org_ids) { return to_str(c::render_select_policy(ordered_ids(org_ids))); }
py::str render_auth_policy(py::object org_ids) { return to_str(c::render_auth_policy(ordered_ids(org_ids))); }

// ---- connection test and wording ---------------------------------------------------------------

Text tool_text(py::handle v, const char* what) { return text_arg(v, what); }

// Returns the matched rule along with the message, because test_connection decides by the rule
// whether to run the diagnosis. A return code that is not an integer is passed as no code, which
// leaves the output texts to decide.
c::Wording wording(py::handle returncode, py::handle err, py::handle out, py::handle host) {
    Text host_text = host.is_none() ? Text() : text_form(host);
    return c::ldap_error_message(small_int(returncode), tool_text(err, "stderr"), tool_text(out, "stdout"), host_text,
                                 glue::word_char);
}

py::str ldap_error_message(py::object returncode, py::object err, py::object out, py::object host) {
    return to_str(wording(returncode, err, out, host).message);
}

py::bool_ needs_diagnosis(py::object err) { return py::bool_(c::needs_diagnosis(tool_text(err, "stderr"))); }

// None means that no sentence fits the failure, and the caller then needs wording of its own, as
// diagnose_connection has. The host goes through str() first, so an address object works as well
// as text.
py::object certificate_problem(py::object verify_code, py::object text, py::object host) {
    auto m = c::certificate_problem(verify_code.is_none() ? std::nullopt : small_int(verify_code),
                                    tool_text(text, "text"), text_form(py::str(host)));
    if (!m) return py::none();
    return to_str(*m);
}

py::str msg_name_mismatch(py::object host) { return to_str(c::msg_name_mismatch(code_points(py::str(host)))); }

py::str last_line(py::object text) { return to_str(c::last_line(tool_text(text, "text"))); }

py::tuple build_ldapsearch(py::object s, py::object tmp) {
    py::str dir = glue::path_text(tmp);
    // The password file is only named here, not written: the caller must have put it at tmp/pw
    // before it runs the tool, as test_connection does.
    py::str pw = path_join(dir, "pw");
    py::object security = s.attr("security");
    std::vector<Text> args = c::ldapsearch_args(uri_text(s), text_form(s.attr("bind_dn")), code_points(pw),
                                                text_form(s.attr("search_base")),
                                                glue::eq(security, py::str("starttls")));
    // Holds additions only, to be laid over a copy of the process environment. For security "none"
    // it stays empty.
    py::dict env;
    if (glue::ne(security, py::str("none"))) {
        if (glue::truthy(s.attr("verify_certificate"))) {
            py::str ca = path_join(dir, "ca.pem");
            Text pem = c::normalise_ca_certificate(text_form(s.attr("ca_certificate")));
            // The newline is added after normalising, so the last line of the PEM file is ended.
            pem.push_back(U'\n');
            // The write reports failure through its status rather than by an exception, so it has
            // to be checked and raised by hand; otherwise the tool would run against a missing or
            // partial CA file.
            core::files::Status st = core::files::write_in_place(glue::os_path(ca), glue::utf8_strict(to_str(pem)));
            if (!st.ok()) raise_os_error(c::OsError(st.error, st.path));
            env["LDAPTLS_CACERT"] = ca;
            // With "demand" the OpenLDAP tool gives up the connection when the server's
            // certificate does not verify against the CA file named above.
            env["LDAPTLS_REQCERT"] = "demand";
        } else {
            // With "never" the connection is still encrypted, but the server's certificate is not
            // checked, so no CA file is written.
            env["LDAPTLS_REQCERT"] = "never";
        }
    }
    // havrento.cpp takes item 1 of this pair as the TLS environment for its own tool runs, so the
    // order of the pair and the writing of ca.pem are relied on outside the connection test.
    return py::make_tuple(glue::str_list(args), env);
}

py::tuple test_connection(py::object s, py::object runner, py::object timeout, py::object diagnose) {
    // A directory on this machine itself is never contacted (unless the settings allow it).
    py::object local = check.attr("server_address_problem")(s.attr("server_host"));
    if (!local.is_none()) return glue::ok_message(false, local);
    py::object diagnosis = glue::truthy(diagnose) ? diagnose : own_diagnose.get();
    py::object run = runner.is_none() ? subprocess_run.get() : runner;
    glue::WorkDir tmp;  // the tool run's private files
    // The password exactly as stored (no newline), readable by this process's user alone.
    std::string password = glue::utf8_strict(to_str(text_form(s.attr("bind_password"))));
    os_errors([&] { c::write_new_private(glue::os_path(path_join(tmp.path, "pw")), password); });
    // This must use the same directory as the password file above, since the argument list names
    // tmp/pw. It also leaves ca.pem there for the diagnosis below.
    py::tuple built = build_ldapsearch(s, tmp.path);
    // The copy keeps this process's own environment unchanged, while the tool still inherits PATH
    // and the rest. The update that follows lets the record's TLS settings win over inherited
    // variables of the same name.
    py::object env = builtin_dict(os_environ);
    env.attr("update")(built[1]);
    py::object result;
    try {
        result = run(built[0], "env"_a = env, "capture_output"_a = true, "text"_a = true, "timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        // A missing tool and a time-out are outcomes to show to the user, so they become (False,
        // message); any other exception goes on to the caller.
        if (e.matches(PyExc_FileNotFoundError)) return glue::ok_message(false, to_str(c::kMsgToolMissing));
        if (e.matches(TimeoutExpired))
            return glue::ok_message(false, to_str(c::timeout_message(code_points(py::str(timeout)))));
        throw;
    }
    py::object rc = result.attr("returncode");
    if (glue::eq(rc, py::int_(0))) return glue::ok_message(true, to_str(c::kMsgConnected));
    py::object err = result.attr("stderr"), out = result.attr("stdout");
    c::Wording w = wording(rc, err, out, s.attr("server_host"));
    py::object message = to_str(w.message);
    // A StartTLS run that could not contact the server says so in the same words whether the
    // port is the LDAPS one, closed, or on a host that does not resolve: the diagnosis (which for
    // StartTLS only resolves and connects) tells those apart.
    if (c::needs_diagnosis(tool_text(err, "stderr")) || w.rule == c::Rule::starttls_contact) {
        // The CA path is passed even when no ca.pem was written. The module's own diagnosis hands
        // it to the handshake, which reads it only when verification is on.
        py::object found = diagnosis(s, path_join(tmp.path, "ca.pem"));
        // None or an empty text means the diagnosis found nothing wrong, and the sentence drawn
        // from the tool's output stays.
        if (glue::truthy(found)) message = found;
    }
    return glue::ok_message(false, message);
}

// ---- diagnosis ---------------------------------------------------------------------------------

py::str sentence(c::Failure f, const Text& host, const Text& port, py::handle timeout, const Text& detail = {}) {
    return to_str(c::diagnosis_sentence(f, host, port, code_points(py::str(timeout)), detail));
}

py::object diagnose_connection(py::object s, py::object cafile, py::object timeout, py::object resolve,
                               py::object connect, py::object handshake) {
    py::object host = s.attr("server_host");
    // Going through an integer lets a stored text such as " 636 " reach the socket calls as the
    // number 636, and the sentences then show that same number.
    py::int_ port(py::str(whole_number(s.attr("port"))));
    Text host_text = text_form(host), port_text = code_points(py::str(port));
    // The name is resolved in a step of its own so that an unknown host can be told from a failed
    // connection. The addresses are not used; the connect step gets the host name again.
    try {
        (resolve.is_none() ? getaddrinfo.get() : resolve)(host, port, "type"_a = SOCK_STREAM);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return sentence(c::Failure::resolve, host_text, port_text, timeout);
    }
    py::object sock;
    try {
        sock = (connect.is_none() ? create_connection.get() : connect)(py::make_tuple(host, port), timeout);
    } catch (py::error_already_set& e) {
        // Refusal and time-out are subclasses of OSError, so they must be tested before the
        // general case or their own sentences would not be reached.
        if (e.matches(PyExc_ConnectionRefusedError)) return sentence(c::Failure::refused, host_text, port_text, timeout);
        if (e.matches(PyExc_TimeoutError)) return sentence(c::Failure::connect_timeout, host_text, port_text, timeout);
        if (!e.matches(PyExc_OSError)) throw;
        // strerror is None on an OSError built from a message alone; the exception's own text then
        // supplies the detail.
        py::object why = e.value().attr("strerror");
        py::str detail = glue::truthy(why) ? py::str(why) : py::str(e.value());
        return sentence(c::Failure::connect_error, host_text, port_text, timeout, code_points(detail));
    }
    // Closes the connection on every way out below, including exceptions that are passed on.
    // Errors from close are swallowed because an exception leaving a destructor would end the
    // process. When the TLS wrapper has already taken over the socket, this second close does
    // nothing.
    struct Closer {
        py::object sock;
        ~Closer() {
            try {
                sock.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
    } closer{sock};
    // For "starttls" and "none" an accepted connection is all that can be tested here: the server
    // expects LDAP first, so a direct TLS handshake would fail on a healthy server.
    if (glue::ne(s.attr("security"), py::str("ldaps"))) return py::none();
    py::bool_ verify(glue::truthy(s.attr("verify_certificate")));
    try {
        (handshake.is_none() ? own_handshake.get() : handshake)(sock, host, cafile, verify);
    } catch (py::error_already_set& e) {
        // A certificate error is also an OSError, so it must be caught before the last case, which
        // would report that the port does not speak TLS.
        if (e.matches(SSLCertVerificationError)) {
            py::object err = e.value();
            // A replaced handshake may raise the error without the details OpenSSL supplies, so
            // both attributes are optional: the text falls back to the exception's own and the
            // code to none.
            py::object text = glue::getattr_or(err, "verify_message");
            py::str why = glue::truthy(text) ? py::str(text) : py::str(err);
            py::object code = glue::getattr_or(err, "verify_code");
            auto m = c::certificate_problem(code.is_none() ? std::nullopt : small_int(code), code_points(why), host_text);
            if (m) return to_str(*m);
            // When no known certificate problem matches, the library's reason is shown behind a
            // fixed prefix rather than lost.
            return to_str(Text(c::widen(c::kCouldNotCheckPrefix)) + code_points(why));
        }
        // The time-out given to the connect step stays on the socket and bounds the handshake's
        // reads and writes too, so the two steps together can take longer than one time-out.
        if (e.matches(PyExc_TimeoutError)) return sentence(c::Failure::handshake_timeout, host_text, port_text, timeout);
        if (!e.matches(PyExc_OSError)) throw;
        // What remains is a connection that opened but did not complete TLS, for example a plain
        // LDAP port answering, or a server that hangs up.
        return sentence(c::Failure::not_tls, host_text, port_text, timeout);
    }
    return py::none();
}

void tls_handshake(py::object sock, py::object host, py::object cafile, py::object verify) {
    py::object ctx;
    if (glue::truthy(verify)) {
        // Python loads the system's certificate authorities only when no CA source is given, so
        // naming cafile restricts trust to that file. Host name checking is on by default in this
        // context.
        ctx = create_default_context("cafile"_a = cafile);
    } else {
        ctx = create_default_context();
        // Host name checking must go off first: Python raises ValueError when verify_mode is set
        // to CERT_NONE while check_hostname is still on.
        ctx.attr("check_hostname") = false;
        ctx.attr("verify_mode") = CERT_NONE;
    }
    // The socket is already connected, so wrap_socket performs the whole handshake before it
    // returns, and failures surface here. server_hostname serves both for SNI and for the name
    // check. The connection is then closed without any LDAP being sent.
    ctx.attr("wrap_socket")(sock, "server_hostname"_a = host).attr("close")();
}

// ---- installation ------------------------------------------------------------------------------

py::set str_set(const std::set<std::string>& items) {
    py::set out;
    for (const std::string& i : items) out.add(glue::from_os_path(i));
    return out;
}

py::set existing_managed(py::object raddb) {
    // The core call sits inside the lambda so that its c::OsError is raised within os_errors and
    // reaches Python as OSError.
    return str_set(os_errors([&] { return c::existing_managed(glue::os_path(raddb)); }));
}

// The core gives the ids as text taken from the managed files; they become integers here, so that
// "7" from a file equals the id 7 of a record.
py::set installed_org_ids(py::object raddb) {
    py::set out;
    for (const std::string& id : c::installed_org_ids(c::existing_managed(glue::os_path(raddb))))
        out.add(py::int_(py::str(id)));
    return out;
}

py::tuple apply_changes(py::object raddb, py::object desired, py::object keep, py::object run_check,
                        py::object run_restart, py::object is_active, py::object fix_perms) {
    // The directory is kept in two forms: the file-system form for the core, and Python text for
    // the paths handed to fix_perms.
    std::string dir = glue::os_path(raddb);
    py::str dir_text = glue::path_text(raddb);
    std::vector<std::pair<std::string, std::string>> files;
    // Every path and text is converted before the core is called, so a malformed pair or a text
    // that cannot be encoded raises while the installed files are still untouched.
    for (py::handle pair : desired.attr("items")()) {
        std::vector<py::object> kv = glue::unpack(pair, 2);
        files.emplace_back(glue::os_path(kv[0]), glue::utf8_strict(kv[1]));
    }
    std::set<std::string> kept;
    for (py::handle rel : keep) kept.insert(glue::os_path(rel));
    // A service step that cannot run says so with its own exception, which the core takes as
    // that and not as a configuration FreeRADIUS refused.
    auto service = [](auto&& step) {
        try {
            return step();
        } catch (py::error_already_set& e) {
            // Any other Python exception from a service step is passed on unchanged.
            if (!e.matches(ServiceUnavailable)) throw;
            throw c::ServiceUnavailable(glue::str_utf8(e.value()));
        }
    };
    // The hooks are matched by position: check, restart, activity, permissions. The configuration
    // check is not wrapped in service, so a ServiceUnavailable raised by run_check stays a Python
    // exception. The lambdas refer to this call's locals and must not outlive it.
    c::Hooks hooks{
        [&] { return glue::truthy(run_check()); },
        [&] { service([&] { run_restart(); }); },
        [&] { return service([&] { return glue::truthy(is_active()); }); },
        [&](const std::string& rel) {
            // Without a fix_perms callback the step counts as done and the file's group is left as
            // written.
            if (fix_perms.is_none()) return;
            try {
                // The core names files relative to raddb, while the callback receives the full
                // path.
                fix_perms(path_join(dir_text, glue::from_os_path(rel)));
            } catch (py::error_already_set& e) {
                if (!e.matches(GroupNotSet)) throw;
                throw c::GroupNotSet(glue::str(e.value().attr("group")));
            }
        },
    };
    // The core's remaining file errors are converted out here, around the whole run, rather than
    // inside the single hooks.
    c::Outcome o = os_errors([&] { return c::apply_changes(dir, files, kept, hooks); });
    return py::make_tuple(py::bool_(o.ok), py::bool_(o.changed), to_str(o.message));
}

py::dict ad_bind_reasons() {
    py::dict d;
    for (const auto& [code, text] : c::kAdBindReasons) d[to_str(code)] = to_str(text);
    return d;
}

}  // namespace

GLUE_MODULE(m) {
    // `from apps.accounts import orsquell as check`: the checks this module applies.
    glue::publish(m, {{"check", "apps.accounts.orsquell"}});

    py::list fields;
    for (const char* f : kFields) fields.append(f);
    // Plain names without types or defaults make all ten fields required and unchecked, so wrong
    // values surface later, in settings_problems or at conversion.
    py::object OrgLdap = make_dataclass("OrgLdap", fields);
    // Pickle finds a class by its module and name, and make_dataclass cannot know that this module
    // publishes it.
    OrgLdap.attr("__module__") = m.attr("__name__");
    OrgLdap.attr("__doc__") = "One Organization's directory settings, as stored: ten fields, no defaults, no conversion.";
    m.attr("OrgLdap") = OrgLdap;

    m.attr("MODULE_PREFIX") = to_str(c::kModulePrefix);
    m.attr("SELECT_POLICY") = to_str(c::kSelectPolicy);
    m.attr("AUTH_POLICY") = to_str(c::kAuthPolicy);

    const std::pair<const char*, std::string_view> messages[] = {
        {"MSG_CONNECTED", c::kMsgConnected},          {"MSG_CANT_CONTACT", c::kMsgCantContact},
        {"MSG_BASE_NOT_FOUND", c::kMsgBaseNotFound},  {"MSG_NO_ACCESS", c::kMsgNoAccess},
        {"MSG_WRONG_CA", c::kMsgWrongCa},             {"MSG_CERT_EXPIRED", c::kMsgCertExpired},
        {"MSG_CERT_NOT_YET", c::kMsgCertNotYet},      {"MSG_STARTTLS_WRONG_PORT", c::kMsgStarttlsWrongPort},
    };
    // havrento.cpp compares the worded message with MSG_STARTTLS_WRONG_PORT to decide on a
    // diagnosis, so that attribute must stay the same text the wording rules return.
    for (const auto& [name, text] : messages) m.attr(name) = to_str(text);
    m.attr("AD_BIND_REASONS") = ad_bind_reasons();

    // Raised by a fix_perms step that could not give a file to the FreeRADIUS group (its `group`
    // attribute names the group): the installation is then rolled back.
    glue::exception(m, "GroupNotSet", GroupNotSet, PyExc_OSError);
    // Raised by a run_restart or is_active step whose service manager cannot be used at all (no
    // systemd, no systemctl); its text is the program's own error.
    glue::exception(m, "ServiceUnavailable", ServiceUnavailable, PyExc_OSError);
    m.attr("JOURNAL") = to_str(c::kJournal);

    m.def("module_name", &module_name, "org_id"_a, "The FreeRADIUS module instance name: ldap_org<N>.");
    m.def("module_rel", &module_rel, "org_id"_a, "mods-enabled/ldap_org<N>");
    m.def("ca_rel", &ca_rel, "org_id"_a, "certs/ldap_org<N>-ca.pem");
    m.def("uri_for", &uri_for, "s"_a, "The LDAP URI: ldaps:// only for security \"ldaps\", then host:port.");
    m.def("settings_problems", &settings_problems, "s"_a, "Every problem of the settings, in order; empty when they pass.");

    m.def("render_module", &render_module, "s"_a, "raddb"_a, "The text of the Organization's FreeRADIUS ldap module.");
    m.def("render_select_policy", &render_select_policy, "org_ids"_a, "The text of policy.d/ldap_backend_select.");
    m.def("render_auth_policy", &render_auth_policy, "org_ids"_a, "The text of policy.d/ldap_backend_authenticate.");

    m.def("build_ldapsearch", &build_ldapsearch, "s"_a, "tmp"_a,
          "(argument list, environment additions) for the connection test; writes tmp/ca.pem when verifying.");
    m.def("test_connection", &test_connection, "s"_a, "runner"_a = py::none(), "timeout"_a = 25,
          "diagnose"_a = py::none(), "(ok, message) of a search of the search location as the search account.");
    m.def("ldap_error_message", &ldap_error_message, "returncode"_a, "stderr"_a, "stdout"_a = "", "host"_a = py::none(),
          "One sentence for a failed OpenLDAP tool run.");
    m.def("needs_diagnosis", &needs_diagnosis, "stderr"_a, "Whether the tool only said it could not contact the server.");
    m.def("certificate_problem", &certificate_problem, "verify_code"_a, "text"_a, "host"_a,
          "The sentence for a certificate verification failure, or None.");
    m.def("msg_name_mismatch", &msg_name_mismatch, "host"_a, "The sentence for a certificate not issued to host.");
    m.def("_last_line", &last_line, "text"_a, "The last non-blank line, stripped, or \"no details given\".");

    // The names diagnose_connection and _tls_handshake are looked up by own_diagnose and
    // own_handshake, so renaming either here breaks the default steps. In havrento.cpp a check
    // slot lasts twice the tool time-out plus 15 seconds, 65 with the default of 25; the diagnosis
    // has to fit into those last 15, which a larger default here would use up.
    m.def("diagnose_connection", &diagnose_connection, "s"_a, "cafile"_a, "timeout"_a = 5, "resolve"_a = py::none(),
          "connect"_a = py::none(), "handshake"_a = py::none(),
          "The sentence naming the first failing step on the way to the server, or None.");
    m.def("_tls_handshake", &tls_handshake, "sock"_a, "host"_a, "cafile"_a, "verify"_a,
          "A TLS client handshake over sock, trusting only cafile when verify is on.");

    m.def("existing_managed", &existing_managed, "raddb"_a, "The relative paths of the managed files present.");
    m.def("installed_org_ids", &installed_org_ids, "raddb"_a, "The ids whose module file is installed.");
    m.def("apply_changes", &apply_changes, "raddb"_a, "desired"_a, "keep"_a, "run_check"_a, "run_restart"_a,
          "is_active"_a, "fix_perms"_a = py::none(),
          "Install the desired texts behind FreeRADIUS's check, with rollback: (ok, changed, message).");
}
