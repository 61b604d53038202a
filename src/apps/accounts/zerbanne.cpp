// Where an Organization's directory login stands, for its settings page and the dashboard: the
// directory status file that the directory configuration command writes after each apply, and
// this node's reload marker, read afresh at every call and turned into the status record
// (state, headline, detail, when). The rows are core::directory's.
//
// An odd status file never breaks a page: a file that cannot be read or parsed (nested too deep
// for the parser included) counts as no report, and one that is there all the same reads as a
// damaged report, not as "not applied yet"; a `generated_at` that is no number (true and false
// included), not finite or beyond the local-time conversion counts as no report time, and an
// `organizations` that is no object counts as empty.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/directory/status.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace {
using namespace pybind11::literals;
namespace dir = core::directory;

glue::Lazy json_loads{"json:loads"};
glue::Lazy builtin_open{"builtins:open"};
glue::Lazy os_stat{"os:stat"};
glue::Late clock_time{"time:time"};  // the clock, read at each call
// This module's own names, so the host and tests can replace them.
glue::Late read_status_{":read_status"};
glue::Late mtime_{":_mtime"};
glue::Late when_{":_when"};
glue::Late result_{":_result"};

py::object read_status(py::object path) {
    py::object parsed;
    try {
        py::object content =
            glue::with(builtin_open(path, "encoding"_a = "utf-8"), [](py::object f) { return f.attr("read")(); });
        parsed = json_loads(content);
    } catch (py::error_already_set& e) {
        // Missing, unreadable, a directory, not UTF-8, not JSON, nested beyond the parser's depth.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
            return py::none();
        throw;
    }
    if (!PyDict_Check(parsed.ptr())) return py::none();
    return parsed;
}

py::object mtime(py::object path) {
    try {
        return os_stat(path).attr("st_mtime");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

py::object when(py::object ts) {
    double t = py::float_(ts).cast<double>();
    if (std::isnan(t)) throw py::value_error("Invalid value NaN (not a number)");
    std::optional<std::string> w = dir::local_when(t);
    if (!w) glue::raise(py::handle(PyExc_OverflowError), "timestamp out of range for local time");
    return glue::from_utf8(*w);
}

py::dict result(py::object state, py::object headline, py::object detail, py::object when) {
    return py::dict("state"_a = state, "headline"_a = headline, "detail"_a = detail, "when"_a = when);
}

// A report time the rows can rest on: an int or float (not a bool), finite, that the local-time
// conversion takes.
std::optional<double> report_time(py::handle v) {
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))) return std::nullopt;
    double t = PyFloat_Check(v.ptr()) ? PyFloat_AsDouble(v.ptr()) : PyLong_AsDouble(v.ptr());
    if (PyErr_Occurred()) {  // an int too large for a double
        PyErr_Clear();
        return std::nullopt;
    }
    if (!dir::local_when(t)) return std::nullopt;
    return t;
}

py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

py::object status_for_org(py::object org_id, py::object marker_path, py::object status_path, py::object now) {
    dir::StatusFacts f;
    f.now = py::float_(now.is_none() ? clock_time() : now).cast<double>();
    py::object status = read_status_(status_path);
    py::object marker = mtime_(marker_path);
    if (!marker.is_none()) f.marker = py::float_(marker).cast<double>();
    bool usable = !status.is_none() && glue::truthy(status);
    py::object generated = usable ? get(status, "generated_at") : py::object(py::none());
    if (usable && status.contains("generated_at")) f.report = report_time(generated);
    f.unreadable = status.is_none() && !mtime_(status_path).is_none();

    if (f.report && !(f.marker && *f.marker > *f.report)) {
        py::object orgs = get(status, "organizations");
        py::object entry = py::none();
        if (glue::truthy(orgs) && PyDict_Check(orgs.ptr())) entry = orgs.attr("get")(py::str(org_id));
        if (PyDict_Check(entry.ptr())) {
            f.entry = dir::StatusFacts::Entry::object;
            f.entry_ok = glue::truthy(get(entry, "ok"));
            f.kept_previous = glue::truthy(get(entry, "kept_previous"));
            if (entry.contains("message")) f.message = glue::str_utf8(entry["message"]);
            py::object install = get(status, "install");
            if (PyDict_Check(install.ptr())) {
                f.install_failed = get(install, "ok").is(py::bool_(false));
                if (install.contains("message")) f.install_message = glue::str_utf8(install["message"]);
            }
        } else if (!entry.is_none()) {
            f.entry = dir::StatusFacts::Entry::not_object;
        }
    }
    dir::StatusRow row = dir::status_row(f);
    py::object at = row.has_when ? when_(generated) : py::object(py::none());
    return result_(glue::from_utf8(row.state), glue::from_utf8(row.headline), glue::from_utf8(row.detail), at);
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The directory status of an Organization, from the directory status file and the reload marker.";
    // The setting LDAP_STATUS_FILE moves it (a checkout keeps it in var/); read when the module loads.
    py::object status_file = glue::state_path("LDAP_STATUS_FILE", py::str(dir::kStatusFile));
    m.attr("STATUS_FILE") = status_file;
    m.attr("STALL_SECONDS") = dir::kStallSeconds;
    m.def("read_status", &read_status, "path"_a = status_file,
          "The status file's top-level JSON object, or None when it cannot be read or parsed or is no object.");
    m.def("status_for_org", &status_for_org, "org_id"_a, "marker_path"_a, "status_path"_a = status_file,
          "now"_a = py::none(), "{state, headline, detail, when} of one Organization's directory login.");
    m.def("_mtime", &mtime, "path"_a, "The file's modification time, or None on any operating-system error.");
    m.def("_when", &when, "ts"_a, "The local time of ts as \"%H:%M:%S on %d %b\" (English month names).");
    m.def("_result", &result, "state"_a, "headline"_a, "detail"_a, "when"_a = py::none(), "The status record.");
}
