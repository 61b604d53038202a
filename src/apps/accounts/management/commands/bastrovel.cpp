// `manage.py bastrovel [--apply] [--raddb-dir DIR]`: turns the saved directory settings of every
// Organization that checks passwords against its directory into FreeRADIUS configuration.
//
// For each such Organization it checks the settings and tests the connection, and renders the
// Organization's ldap module when both pass; an Organization that fails keeps a module installed
// by an earlier run. It renders the two policies for the Organizations that pass or keep theirs,
// and reports what it would install, keep and remove. With --apply it installs through
// dorvanth.apply_changes (FreeRADIUS's own check, restart, rollback) with the service steps
// below, restarts FreeRADIUS for a changed router list, and writes the directory status file.
//
// Exit status: 1 when FreeRADIUS is not running after a restart of this run, or the service
// manager could not be used to restart it or to ask about it; else 3 when an Organization or the
// installation failed; else 0.
#include <glue/files.hpp>
#include <glue/glue.hpp>
#include <glue/periodic.hpp>
#include <glue/text.hpp>

#include "core/directory/status.hpp"
#include "core/files/files.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace c = core::text;
using glue::code_points;
using glue::to_str;

glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy SystemExit{"builtins:SystemExit"};
glue::Lazy abspath{"os.path:abspath"};
glue::Lazy os_environ{"os:environ"};
glue::Lazy json_dumps{"json:dumps"};
glue::Lazy builtin_sorted{"builtins:sorted"};
glue::Lazy subprocess_run{"subprocess:run"};
glue::Lazy which{"shutil:which"};

// Published (the table in GLUE_MODULE) and read at each use, so tests can replace them: the
// router fingerprint's module and the clock and pause of the restart.
glue::Late kivrantel{":kivrantel"};
glue::Late time_{":time"};
glue::Late status_file{":STATUS_FILE"};
glue::Late dorvanth{"apps.accounts.dorvanth"};
// The records are reached at each run, so the module loads before the app registry is ready.
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late Nas{"apps.radius.models:Nas"};
glue::Late secrets{"apps.accounts.secrets"};

constexpr const char* kDefaultRaddb = "/etc/raddb";
constexpr const char* kNoSettings = "LDAP is selected but no directory settings are saved.";
constexpr const char* kCheckHeading = "\nFreeRADIUS config check output (last 20 lines):";
constexpr std::size_t kCheckLines = 20;
constexpr unsigned kRestartPause = 3;
constexpr mode_t kInstalledMode = 0640;
constexpr mode_t kStatusMode = 0644;  // read by the web application's own user

const char* const kSettingsFields[] = {"server_host", "port", "security", "ca_certificate", "verify_certificate",
                                       "bind_dn", "bind_password", "search_base", "username_attribute"};

py::object env(const char* name, const char* dflt) { return os_environ.attr("get")(name, dflt); }

// ---- output --------------------------------------------------------------------------------

struct Out {
    py::object self;
    void line(py::handle text) const { self.attr("stdout").attr("write")(text); }
    void line(const std::string& text) const { line(py::str(text)); }
    void success(py::handle text) const { line(self.attr("style").attr("SUCCESS")(text)); }
    void error(py::handle text) const { line(self.attr("style").attr("ERROR")(text)); }
};

py::str join(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

py::str s(const char* text) { return py::str(text); }

// ---- service steps -----------------------------------------------------------------------------

// The files must be readable by FreeRADIUS, which drops root for its own group before it opens a
// module's CA file. Run as root, a group or owner that cannot be set therefore fails the
// installation (it is rolled back); run as another user (development), the change of owner is
// expected to fail and the file keeps its owner and its owner-only mode.
void fix_perms(py::object path, const std::string& group) {
    std::string raw = glue::os_path(path);
    bool root = ::geteuid() == 0;
    auto refuse = [&](const std::string& why) {
        if (!root) return;
        py::object e = dorvanth.attr("GroupNotSet")(
            py::str("cannot give " + glue::str(py::str(path)) + " to root:" + group + ": " + why));
        e.attr("group") = py::str(group);
        glue::raise_instance(e);
    };
    errno = 0;
    struct passwd* pw = ::getpwnam("root");
    struct group* gr = ::getgrnam(group.c_str());
    bool owned = false;
    if (!pw || !gr) {
        refuse(std::string("no such ") + (pw ? "group" : "user"));
    } else if (::chown(raw.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
        refuse(std::strerror(errno));
    } else {
        owned = true;
    }
    if (owned && ::chmod(raw.c_str(), kInstalledMode) != 0) refuse(std::strerror(errno));
    py::object restorecon = which("restorecon");
    if (!restorecon.is_none()) subprocess_run(py::make_tuple(restorecon, py::str(path)), "capture_output"_a = true);
}

bool run_check(const Out& out, py::handle fr_bin, py::handle raddb) {
    py::object r = subprocess_run(py::make_tuple(fr_bin, "-XC", "-d", py::str(raddb)), "capture_output"_a = true,
                                  "text"_a = true, "errors"_a = "replace");
    if (glue::eq(r.attr("returncode"), py::int_(0))) return true;
    py::object so = r.attr("stdout"), se = r.attr("stderr");
    c::Text text = (so.is_none() ? c::Text() : code_points(so)) + (se.is_none() ? c::Text() : code_points(se));
    std::vector<c::TextView> lines = c::split_lines(c::strip(text));
    out.line(s(kCheckHeading));
    std::size_t first = lines.size() > kCheckLines ? lines.size() - kCheckLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) out.line(to_str(c::Text(U"  ") + c::Text(lines[i])));
    return false;
}

// The service manager's own words from a failed run: its standard error, else its output,
// stripped, lines joined by single blanks.
py::str said(py::handle r) {
    py::object text = r.attr("stderr");
    if (text.is_none() || !glue::truthy(text.attr("strip")())) text = glue::getattr_or(r, "stdout");
    if (text.is_none()) return py::str("");
    return py::str(" ").attr("join")(text.attr("split")());
}

// systemctl with `args`, its streams captured as text. A systemctl that cannot be started at
// all is a service step that cannot run; its error is kept in `unavailable`.
py::object systemctl(py::tuple args, py::list unavailable) {
    py::tuple argv = py::make_tuple("systemctl") + args;
    try {
        return subprocess_run(argv, "capture_output"_a = true, "text"_a = true, "errors"_a = "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::str why = join({s("systemctl: "), e.value()});
        unavailable.append(why);
        glue::raise(dorvanth.attr("ServiceUnavailable"), why);
    }
}

// The restart's failure, if it failed: what systemctl said, for the case that the service
// manager turns out not to answer at all.
void run_restart(py::handle service, py::list restarted, py::list unavailable, py::list failed) {
    py::object r = systemctl(py::make_tuple("restart", service), unavailable);
    failed.attr("clear")();
    if (!glue::eq(r.attr("returncode"), py::int_(0)))
        failed.append(join({s("systemctl restart "), py::reinterpret_borrow<py::object>(service), s(": "), said(r)}));
    time_.attr("sleep")(kRestartPause);
    restarted.append(true);
}

// systemctl is-active exits 0 for a running service and 3 for one that is not running; any other
// status means the service manager could not be asked (no systemd as init, no bus), and that is
// no answer about FreeRADIUS: the step cannot run.
bool is_active(py::handle service, py::list unavailable, py::list failed) {
    py::object r = systemctl(py::make_tuple("is-active", "--quiet", service), unavailable);
    py::object code = r.attr("returncode");
    if (glue::eq(code, py::int_(0))) return true;
    if (glue::eq(code, py::int_(3))) return false;
    py::object why = failed.empty() ? py::object(join({s("systemctl is-active "), py::reinterpret_borrow<py::object>(service),
                                                       s(": "), said(r)}))
                                    : py::object(failed[0]);
    unavailable.append(why);
    glue::raise(dorvanth.attr("ServiceUnavailable"), why);
}

// (fix_perms, run_check, run_restart, is_active) bound to one run's values. `unavailable`
// collects the errors of service steps that could not run.
py::tuple service_steps(py::object raddb, py::object fr_bin, py::object fr_group, py::object fr_service,
                        py::object stdout_owner, py::list restarted, py::object unavailable_list) {
    Out out{stdout_owner};
    py::list unavailable = unavailable_list.is_none() ? py::list() : py::list(unavailable_list);
    std::string group = glue::str(fr_group);
    py::list failed;
    return py::make_tuple(
        glue::closure("fix_perms", [group](py::object path) { fix_perms(path, group); }, "path"_a),
        glue::closure("run_check", [out, fr_bin, raddb] { return run_check(out, fr_bin, raddb); }),
        glue::closure("run_restart",
                      [fr_service, restarted, unavailable, failed] { run_restart(fr_service, restarted, unavailable, failed); }),
        glue::closure("is_active",
                      [fr_service, unavailable, failed] { return is_active(fr_service, unavailable, failed); }));
}

// ---- the run -------------------------------------------------------------------------------------

py::object org_ldap(py::handle org, py::handle cfg) {
    py::dict fields("org_id"_a = org.attr("id"));
    for (const char* f : kSettingsFields) fields[f] = cfg.attr(f);
    return dorvanth.attr("OrgLdap")(**fields);
}

py::dict entry(bool ok, py::handle message) { return py::dict("ok"_a = ok, "message"_a = message); }

void write_status(py::dict report, py::tuple install) {
    py::dict organizations;
    for (auto [id, e] : report) organizations[py::str(id)] = e;
    py::dict status("generated_at"_a = time_.attr("time")(), "applied"_a = true, "organizations"_a = organizations,
                    "install"_a = py::dict("ok"_a = install[0], "changed"_a = install[1], "message"_a = install[2]));
    std::string text = glue::str(json_dumps(status, "indent"_a = 2, "ensure_ascii"_a = true));
    std::string path = glue::os_path(status_file.get());
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !core::files::make_dirs(path.substr(0, slash)).ok()) return;
    // Replaced whole (a temporary copy and a rename), so the pages never read half a report; an
    // error here is not the run's outcome.
    (void)core::files::replace_atomically(path, text, kStatusMode);
}

void run(py::object self, py::kwargs opts) {
    Out out{self};
    py::str raddb = abspath(opts["raddb_dir"]);
    bool apply = glue::truthy(opts["apply"]);
    py::object fr_group = env("QUORVANE_FR_GROUP", "radiusd");
    py::object fr_bin = env("QUORVANE_FR_BIN", "radiusd");
    py::object fr_service = env("QUORVANE_FR_SERVICE", "radiusd");
    py::object d = dorvanth.get();
    py::object dir = raddb.attr("rstrip")("/");
    auto full = [&](py::handle rel) { return join({dir, s("/"), py::reinterpret_borrow<py::object>(rel)}); };

    py::dict report;
    py::dict passing;
    py::set failed;
    py::object ldap = Organization.attr("AuthBackend").attr("LDAP");
    py::list orgs = py::list(glue::objects(Organization)
                                 .attr("filter")("auth_backend"_a = ldap)
                                 .attr("select_related")("ldap_config")
                                 .attr("order_by")("id"));
    if (orgs.empty()) out.line(s("No Organization is set to use LDAP."));
    for (py::handle org : orgs) {
        py::object id = org.attr("id");
        out.line(join({s("\nOrganization "), id, s(" ("), org.attr("name"), s("):")}));
        py::object cfg = glue::getattr_or(org, "ldap_config");
        if (cfg.is_none()) {
            out.error(join({s("  FAIL - "), s(kNoSettings)}));
            report[id] = entry(false, s(kNoSettings));
            failed.add(id);
            continue;
        }
        // A saved password that this server cannot read is no empty one: say why.
        py::object unreadable = secrets.attr("problem_of")(cfg.attr("bind_password"));
        if (!unreadable.is_none()) {
            py::str why = py::str("The saved search account password cannot be read. ") + unreadable;
            out.error(join({s("  FAIL - "), why}));
            report[id] = entry(false, why);
            failed.add(id);
            continue;
        }
        py::object ldap_settings = org_ldap(org, cfg);
        py::list problems = d.attr("settings_problems")(ldap_settings);
        if (!problems.empty()) {
            for (py::handle p : problems) out.error(join({s("  FAIL - "), py::reinterpret_borrow<py::object>(p)}));
            report[id] = entry(false, py::str(" ").attr("join")(problems));
            failed.add(id);
            continue;
        }
        out.line(s("  settings checked: OK"));
        std::vector<py::object> result = glue::unpack(d.attr("test_connection")(ldap_settings), 2);
        if (glue::truthy(result[0])) {
            out.success(join({s("  connection test: OK - "), result[1]}));
            report[id] = entry(true, result[1]);
            passing[id] = ldap_settings;
        } else {
            out.error(join({s("  FAIL - connection test: "), result[1]}));
            report[id] = entry(false, result[1]);
            failed.add(id);
        }
    }

    py::set previously = d.attr("installed_org_ids")(raddb);
    py::set kept = failed.attr("intersection")(previously);
    py::set active = py::set(passing.attr("keys")()).attr("union")(kept);
    for (py::handle id : failed) report[id].cast<py::dict>()["kept_previous"] = py::bool_(kept.contains(id));

    py::dict desired;
    py::object check = d.attr("check");
    for (auto [id, ls] : passing) {
        desired[d.attr("module_rel")(id)] = d.attr("render_module")(ls, raddb);
        if (glue::ne(ls.attr("security"), s("none")) && glue::truthy(ls.attr("verify_certificate")))
            desired[d.attr("ca_rel")(id)] = check.attr("normalise_ca_certificate")(ls.attr("ca_certificate")) + s("\n");
    }
    desired[d.attr("SELECT_POLICY")] = d.attr("render_select_policy")(active);
    desired[d.attr("AUTH_POLICY")] = d.attr("render_auth_policy")(active);
    py::set keep;
    for (py::handle id : kept) {
        keep.add(d.attr("module_rel")(id));
        keep.add(d.attr("ca_rel")(id));
    }

    out.line(s("\nFiles this would install:"));
    for (py::handle rel : builtin_sorted(desired)) out.line(join({s("  "), full(rel)}));
    for (py::handle id : builtin_sorted(kept))
        out.line(join({s("  (kept as it is: Organization "), py::reinterpret_borrow<py::object>(id),
                       s(", whose settings now fail)")}));
    py::object stale = d.attr("existing_managed")(raddb).attr("difference")(desired, keep);
    for (py::handle rel : builtin_sorted(stale)) out.line(join({s("  would REMOVE "), full(rel)}));

    bool exit_bad = !failed.empty();
    bool router_restart_failed = false;
    if (!apply) {
        out.line(s("\nReport only - nothing was changed. Add --apply to install."));
    } else {
        py::list restarted, unavailable;
        py::tuple steps = service_steps(raddb, fr_bin, fr_group, fr_service, self, restarted, unavailable);
        py::object fix = steps[0], run_check_ = steps[1], restart = steps[2], active_ = steps[3];
        py::object columns = kivrantel.attr("CLIENT_COLUMNS");
        py::object routers_now = kivrantel.attr("clients_fingerprint")(
            glue::objects(Nas).attr("values_list")(*columns));
        py::tuple install = d.attr("apply_changes")(raddb, desired, keep, run_check_, restart, active_, fix);
        bool ok = glue::truthy(install[0]);
        py::object message = install[2];
        out.line(s(""));  // the empty line outside the style, so no colour code stands alone on it
        if (ok)
            out.success(message);
        else
            out.error(message);
        exit_bad = exit_bad || !ok;
        // A service step that could not run: its error is in the message; asking again says nothing.
        auto service_step = [&](const char* what, const std::function<void()>& step) {
            try {
                step();
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(dorvanth.attr("ServiceUnavailable"))) throw;
                out.error(join({s(what), e.value()}));
                return false;
            }
        };
        bool service_down = !unavailable.empty();
        if (!service_down && restarted.empty() &&
            glue::truthy(kivrantel.attr("restart_needed")(kivrantel.attr("read_recorded")(), routers_now))) {
            out.line(s("\nThe router list has changed since FreeRADIUS last started, so restarting it."));
            service_down = !service_step("The service manager could not restart FreeRADIUS: ", [&] { restart(); });
        }
        if (service_down) {
            router_restart_failed = true;
        } else if (!restarted.empty()) {
            bool running = false;
            bool asked = service_step("The service manager cannot tell whether FreeRADIUS is running: ",
                                      [&] { running = glue::truthy(active_()); });
            if (running) {
                kivrantel.attr("record")(routers_now);
                out.success(s("FreeRADIUS is running with the current router list."));
            } else {
                if (asked) out.error(s("FreeRADIUS is NOT running after the restart."));
                router_restart_failed = true;
            }
        } else {
            out.line(s("\nRouter list unchanged since FreeRADIUS last started - no restart needed."));
        }
        write_status(report, install);
    }

    int status = router_restart_failed ? 1 : exit_bad ? 3 : 0;
    if (status) glue::raise(SystemExit, status);
}

py::object handle(py::object self, py::args, py::kwargs opts) {
    return glue::reachable_database("Directory configuration", [&] { run(self, opts); });
}

void add_arguments(py::object, py::object parser) {
    parser.attr("add_argument")("--apply", "action"_a = "store_true",
                                "help"_a = "Install the files and restart FreeRADIUS. Without this, only report.");
    parser.attr("add_argument")("--raddb-dir", "default"_a = env("QUORVANE_RADDB_DIR", kDefaultRaddb),
                                "help"_a = "FreeRADIUS config directory.");
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {{"kivrantel", "apps.radius.kivrantel"}, {"time", "time"}});
    // The setting LDAP_STATUS_FILE moves it (a checkout keeps it in var/); read when the module loads.
    m.attr("STATUS_FILE") = glue::state_path("LDAP_STATUS_FILE", py::str(core::directory::kStatusFile));
    m.def("_service_steps", &service_steps, "raddb"_a, "fr_bin"_a, "fr_group"_a, "fr_service"_a, "command"_a,
          "restarted"_a, "unavailable"_a = py::none(),
          "(fix_perms, run_check, run_restart, is_active) bound to one run's values.");
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("Generate FreeRADIUS LDAP configuration from Organizations' saved settings."))
        .def("add_arguments", &add_arguments, "parser"_a)
        .def("handle", &handle)
        .finish();
}
