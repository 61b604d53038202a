// The check of one subscriber's user name and password against an Organization's directory, for
// the login check page: the search account looks for exactly one entry whose user-name attribute
// holds the name (ldapsearch), then the directory is asked to accept a bind as that entry with the
// password (ldapwhoami). Directory trouble is worded, never raised: (ok, message).
//
// The tools get the same URI, TLS environment and error wording as the directory connection test
// (apps.accounts.dorvanth, looked up at each use). Passwords reach them only through files of mode
// 0600 in a private temporary directory that is removed however the call ends.
//
// At most CHECKS_PER_ORGANIZATION checks of one Organization's directory run at once, on all
// workers and nodes together (each takes a slot, a job lease of its own, for as long as its tools
// may take): a directory that does not answer holds that many workers, never every one.
//
// Beyond the plain check:
// - the entry found is the user only when one of its user-name values is the name exactly: the
//   directory's own matching ignores case ("ALICE" finds "alice"), FreeRADIUS's select policy
//   does not, and the check says what FreeRADIUS will do;
// - the user-name attribute is escaped in the search filter like the user name, so a stored
//   attribute cannot change what is searched;
// - a StartTLS run that "can't contact" the server is diagnosed too (for StartTLS the diagnosis
//   only resolves and connects), so an unreachable server is named rather than called the wrong
//   port; with no finding the wrong-port sentence stays.
#include <glue/files.hpp>
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/text.hpp>

#include "core/directory/check.hpp"
#include "core/directory/ldif.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace pybind11::literals;
namespace dir = core::directory;

glue::Lazy path_join{"os.path:join"};
glue::Lazy builtin_dict{"builtins:dict"};
glue::Lazy TimeoutExpired{"subprocess:TimeoutExpired"};
glue::Lazy Base64Error{"binascii:Error"};
glue::Lazy os_environ{"os:environ"};
glue::Lazy subprocess_run{"subprocess:run"};
// The directory configuration module: URI, TLS environment, wording and diagnosis.
glue::Late dorvanth{"apps.accounts.dorvanth"};
// This module's own names, so the host and tests can replace them.
glue::Late secret_file_{":_secret_file"};
glue::Late tls_{":_tls"};
glue::Late USER_BIND_REASONS{":USER_BIND_REASONS"};
glue::Late CHECKS_PER_ORGANIZATION{":CHECKS_PER_ORGANIZATION"};
glue::Late acquire_job_lease{"apps.cluster.leases:acquire_job_lease"};
glue::Late JobLease{"apps.cluster.models:JobLease"};
glue::Lazy uuid4{"uuid:uuid4"};

// A str argument's UTF-8 (lone surrogates kept); anything else is refused as text functions do.
std::string text_arg(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(v.ptr())->tp_name);
    return glue::utf8(v);
}

// A record field as it goes into an argument list.
std::string field(py::handle s, const char* name) { return glue::str_utf8(s.attr(name)); }

// ---------------------------------------------------------------------------------------------

py::str escape_filter_value(py::object value) {
    return glue::from_utf8(dir::escape_filter_value(text_arg(value, "value")));
}

// The entries of ldapsearch's LDIF with the values of `attribute`; an undecodable value raises
// what base64 decoding or bytes.decode("utf-8") would.
std::vector<dir::Entry> entries_of(py::handle ldif, std::string_view attribute) {
    if (ldif.is_none()) return {};
    try {
        return dir::parse_entries(text_arg(ldif, "ldif"), attribute);
    } catch (const dir::LdifError& e) {
        if (e.kind == dir::LdifError::Kind::base64) glue::raise(Base64Error, e.what());
        PyObject* err = PyUnicodeDecodeError_Create("utf-8", e.bytes.data(), static_cast<Py_ssize_t>(e.bytes.size()),
                                                    static_cast<Py_ssize_t>(e.start), static_cast<Py_ssize_t>(e.end),
                                                    e.reason.c_str());
        if (!err) throw py::error_already_set();
        PyErr_SetObject(PyExc_UnicodeDecodeError, err);
        Py_DECREF(err);
        throw py::error_already_set();
    }
}

py::list parse_dns(py::object ldif) {
    py::list dns;
    for (const dir::Entry& e : entries_of(ldif, {})) dns.append(glue::from_utf8(e.dn));
    return dns;
}

py::str secret_file(py::object path, py::object secret) {
    std::string name = glue::os_path(path);
    // UTF-8; a lone surrogate (which no typed form can hold, but a caller's text may) is written in
    // its three-byte form, so such a password is refused by the directory rather than raising here.
    std::string bytes = glue::str_utf8(secret);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) glue::raise_os_error(error, glue::path_text(path));
    return glue::path_text(path);
}

py::object tls(py::object s, py::object tmp) { return glue::item(dorvanth.attr("build_ldapsearch")(s, tmp), 1); }

// One tool run; nullopt-like empty object with the outcome set when the tool is missing or
// does not answer in time.
struct Run {
    py::object result;
    py::object failed;  // the outcome pair of a missing tool or a time-out, else None
};

Run run_tool(py::handle runner, py::list args, py::handle env, py::handle timeout, std::string_view missing) {
    try {
        return {runner(args, "env"_a = env, "capture_output"_a = true, "text"_a = true, "timeout"_a = timeout), py::none()};
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return {py::none(), glue::ok_message(false, glue::from_utf8(missing))};
        if (e.matches(TimeoutExpired))
            return {py::none(), glue::ok_message(false, glue::pct(dir::kTimeout.data(), timeout))};
        throw;
    }
}

// One of the Organization's check slots, held until the end of the check.
class Slot {
public:
    Slot(py::handle org_id, py::handle timeout) : holder_(py::str(uuid4().attr("hex"))) {
        // Two tool runs and a diagnosis at most; without a time-out, a generous bound.
        py::object ttl = timeout.is_none() ? py::object(py::int_(300)) : py::object(timeout * py::int_(2) + py::int_(15));
        Py_ssize_t slots = glue::index_of(CHECKS_PER_ORGANIZATION.get());
        for (Py_ssize_t i = 0; i < slots; ++i) {
            py::str name = glue::pct("directory-check:%s:%d", org_id, py::int_(i));
            if (glue::truthy(acquire_job_lease(name, ttl, holder_))) {
                name_ = name;
                return;
            }
        }
    }
    ~Slot() {
        if (name_.is_none()) return;
        try {
            glue::objects(JobLease).attr("filter")("job_name"_a = name_, "holder"_a = holder_)
                .attr("update")("holder"_a = "", "expires_at"_a = py::none());
        } catch (py::error_already_set&) {
            // The slot then lapses at its expiry.
        }
    }
    bool held() const { return !name_.is_none(); }

private:
    py::object holder_;
    py::object name_ = py::none();
};

py::tuple check_password(py::object s, py::object username, py::object password, py::object runner,
                         py::object timeout, py::object diagnose) {
    if (!glue::truthy(password)) return glue::ok_message(false, glue::from_utf8(dir::kMsgEmptyPassword));
    py::object dv = dorvanth.get();
    // A directory on this machine itself is never contacted (unless the settings allow it).
    py::object local = dv.attr("check").attr("server_address_problem")(s.attr("server_host"));
    if (!local.is_none()) return glue::ok_message(false, local);
    Slot slot(s.attr("org_id"), timeout);
    if (!slot.held()) return glue::ok_message(false, glue::from_utf8(dir::kMsgBusy));
    py::object diagnosis = glue::truthy(diagnose) ? diagnose : dv.attr("diagnose_connection");
    py::object run = runner.is_none() ? subprocess_run.get() : runner;
    std::string name = text_arg(username, "username");

    glue::WorkDir tmp;  // the check's private files
    py::object env = builtin_dict(os_environ.get());
    env.attr("update")(tls_(s, tmp.path));
    bool starttls = glue::eq(s.attr("security"), py::str("starttls"));
    std::string uri = glue::str_utf8(dv.attr("uri_for")(s));

    std::string bind_dn = field(s, "bind_dn");
    std::string pw = glue::str_utf8(secret_file_(path_join(tmp.path, "pw"), s.attr("bind_password")));
    std::string attribute = field(s, "username_attribute");
    std::string filter = dir::user_filter(attribute, name);
    py::list search =
        glue::str_list(dir::search_args(uri, bind_dn, pw, field(s, "search_base"), starttls, filter, attribute));
    Run found = run_tool(run, search, env, timeout, dir::kSearchToolMissing);
    if (!found.failed.is_none()) return found.failed;

    py::object rc = found.result.attr("returncode");
    py::object err = found.result.attr("stderr"), out = found.result.attr("stdout");
    py::object host = s.attr("server_host");
    if (glue::ne(rc, py::int_(0))) {
        py::object message = dv.attr("ldap_error_message")(rc, err, out, host);
        bool contact = glue::truthy(dv.attr("needs_diagnosis")(err));
        if (contact || glue::eq(message, dv.attr("MSG_STARTTLS_WRONG_PORT"))) {
            py::object why = diagnosis(s, path_join(tmp.path, "ca.pem"));
            if (glue::truthy(why)) message = why;
        }
        return glue::ok_message(false, message);
    }

    std::vector<dir::Entry> entries = entries_of(out, attribute);
    if (entries.size() > 1) return glue::ok_message(false, glue::from_utf8(dir::with_name(dir::kMsgMany, name)));
    if (entries.empty() || !dir::is_user(entries[0], name))
        return glue::ok_message(false, glue::from_utf8(dir::with_name(dir::kMsgNotFound, name)));

    std::string userpw = glue::str_utf8(secret_file_(path_join(tmp.path, "userpw"), password));
    py::list bind = glue::str_list(dir::bind_args(uri, entries[0].dn, userpw, starttls));
    Run bound = run_tool(run, bind, env, timeout, dir::kBindToolMissing);
    if (!bound.failed.is_none()) return bound.failed;

    rc = bound.result.attr("returncode");
    if (glue::eq(rc, py::int_(0))) return glue::ok_message(true, glue::from_utf8(dir::kMsgAccepted));
    err = bound.result.attr("stderr");
    py::str low = glue::truthy(err) ? py::str(err).attr("lower")() : py::str("");
    if (glue::eq(rc, py::int_(49)) || glue::truthy(low.attr("__contains__")("invalid credentials"))) {
        std::string code = dir::ad_subcode(glue::code_points(low), glue::word_char).value_or("52e");
        py::object table = USER_BIND_REASONS.get();
        py::object reason = table.attr("get")(glue::from_utf8(code));
        return glue::ok_message(false, reason.is_none() ? table[py::str("52e")] : reason);
    }
    return glue::ok_message(false, dv.attr("ldap_error_message")(rc, err, bound.result.attr("stdout"), host));
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The check of a subscriber's user name and password against an Organization's directory.";
    m.attr("MSG_EMPTY_PASSWORD") = glue::from_utf8(dir::kMsgEmptyPassword);
    m.attr("MSG_NOT_FOUND") = glue::from_utf8(dir::kMsgNotFound);
    m.attr("MSG_MANY") = glue::from_utf8(dir::kMsgMany);
    m.attr("MSG_BUSY") = glue::from_utf8(dir::kMsgBusy);
    m.attr("CHECKS_PER_ORGANIZATION") = dir::kChecksPerOrganization;
    py::dict reasons;
    for (const auto& [code, sentence] : dir::kUserBindReasons) reasons[glue::from_utf8(code)] = glue::from_utf8(sentence);
    m.attr("USER_BIND_REASONS") = reasons;

    m.def("check_password", &check_password, "s"_a, "username"_a, "password"_a, "runner"_a = py::none(),
          "timeout"_a = 25, "diagnose"_a = py::none(),
          "(ok, message): whether the directory accepts a bind as the one entry of that user name.");
    m.def("escape_filter_value", &escape_filter_value, "value"_a, "The value escaped for an LDAP search filter.");
    m.def("parse_dns", &parse_dns, "ldif"_a, "The DNs of the entries in ldapsearch's LDIF output, in order.");
    m.def("_secret_file", &secret_file, "path"_a, "text"_a,
          "Write text (no line end added) into path with mode 0600; the path as text.");
    m.def("_tls", &tls, "s"_a, "tmp"_a, "The TLS environment of the OpenLDAP tools (writes tmp/ca.pem when verifying).");
}
