// The cluster-wide FreeRADIUS reload signal.
//
// A database counter (the host's RadiusReloadSignal) holds the cluster's reload version. Each
// node keeps two small files of its own: the reload marker, whose modification time tells the
// host's watcher on that node to have FreeRADIUS pick up a change, and the applied-version file,
// the last version this node acted on. A request raises the counter and signals this node at
// once; every node's `corventa` run signals it for any newer version (apply_pending).
//
// Both paths come from the settings at every call; both files are rewritten in place with one
// write and no line end. Failures are logged as warnings on "apps.radius.reload".
#include <glue/files.hpp>
#include <glue/glue.hpp>

#include "core/files/files.hpp"

#include <string>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace files = core::files;

// This module's own names, looked up at each call so the host and tests can replace them; the
// settings are published (GLUE_MODULE).
glue::Late settings{":settings"};
glue::Late logger{":logger"};
glue::Late DEFAULT_MARKER{":DEFAULT_MARKER"};
glue::Late DEFAULT_APPLIED{":DEFAULT_APPLIED"};
glue::Late own_read_applied{":_read_applied"};
glue::Late own_write_applied{":_write_applied"};
glue::Late own_touch_marker{":_touch_marker"};
glue::Late own_apply_pending_outcome{":apply_pending_outcome"};
// Imported when first needed: the counter lives in the cluster records.
glue::Late RadiusReloadSignal{"apps.cluster.models:RadiusReloadSignal"};
glue::Late clock{"time:time"};  // the clock, read at each call

glue::Lazy getLogger{"logging:getLogger"};
glue::Lazy fspath{"os:fspath"};
glue::Lazy OperationalError{"django.db.utils:OperationalError"};
glue::Lazy InterfaceError{"django.db.utils:InterfaceError"};

// settings.<key>, or the module constant `fallback` when the settings object has no such
// attribute. Only AttributeError counts as absent; anything else the settings object raises
// reaches the caller.
py::object setting_or(const char* key, const glue::Late& fallback) {
    return glue::getattr_or(settings.get(), key, fallback.get());
}

py::object marker_path() { return setting_or("RADIUS_RELOAD_MARKER", DEFAULT_MARKER); }
py::object applied_path() { return setting_or("RADIUS_RELOAD_APPLIED_MARKER", DEFAULT_APPLIED); }

void warn(const char* fmt, py::handle a) { logger.attr("warning")(fmt, a); }
void warn(const char* fmt, py::handle a, py::handle b) { logger.attr("warning")(fmt, a, b); }

// The OS error the host's open()/write() would raise for a failed step: a failed open names the
// file (as the path was given, after os.fspath), a failed write or close does not.
[[noreturn]] void raise_os_error(const files::Status& s, py::handle filename) {
    glue::raise_os_error(s.error, s.step == files::Step::open ? filename : py::handle());
}

// Rewrites the file at `path` in place with `text`; raises the OS error on failure.
void rewrite(py::handle path, const py::str& text) {
    py::object name = fspath(path);  // a path of the wrong type is a TypeError, as for open()
    files::Status s = files::write_in_place(glue::os_path(name), text.cast<std::string>());
    if (!s.ok()) raise_os_error(s, name);
}

// This node's applied version: 0 when the file is missing, unreadable, empty, blank or holds
// no integer. Logs nothing.
py::object read_applied() {
    try {
        py::object name = fspath(applied_path());
        std::string content;
        files::Status s = files::read_all(glue::os_path(name), content);
        if (!s.ok()) raise_os_error(s, name);
        // Decoded as a text-mode read would decode it; bytes that do not decode are a ValueError.
        py::str text = glue::locale_text(content);
        if (py::len(text) == 0) text = py::str("0");
        text = text.attr("strip")();
        if (py::len(text) == 0) text = py::str("0");
        return glue::int_of(text);  // int(text): an optional sign and decimal digits
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return py::int_(0);
        throw;
    }
}

// Records `version` (anything int() accepts) as applied on this node.
py::bool_ write_applied(py::object version) {
    // Converted before the file is opened: a value that is no integer raises and leaves the
    // recorded version as it was.
    py::str text(glue::int_of(version));
    try {
        rewrite(applied_path(), text);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn("Could not record applied reload version (%s): %s", applied_path(), e.value());
        return py::bool_(false);
    }
}

// Rewrites this node's marker with the current time; its modification time is the signal.
py::bool_ touch_marker() {
    py::object path = marker_path();  // a settings error reaches the caller
    // str(time.time()): the shortest text that reads back as the same float, always with a
    // fraction ("1700000000.0").
    py::str now(clock());
    try {
        rewrite(path, now);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn("Could not signal FreeRADIUS to reload (%s): %s", path, e.value());
        return py::bool_(false);
    }
}

// Raises the cluster version and signals this node. True only when both worked: a counter that
// could not be raised means no other node will learn of the request, so the caller must be
// told (its page shows an error and the owner retries). The version is recorded as applied only
// after the marker was rewritten, so a failed marker write leaves the version pending here and
// this node's next `corventa` run retries it.
py::bool_ request_radius_reload() {
    py::object version;
    bool bumped = false;
    try {
        version = RadiusReloadSignal.attr("bump")();
        bumped = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
        warn("Could not bump the cluster reload signal: %s", e.value());
    }
    bool touched = glue::truthy(own_touch_marker());
    if (bumped && touched) {
        try {
            // Its result does not matter here: an unrecorded version only signals this node once
            // more at its next corventa run.
            own_write_applied(version);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn("Could not bump the cluster reload signal: %s", e.value());
        }
    }
    return py::bool_(bumped && touched);
}

// The cluster's reload version into `version`; false (with a warning) when it cannot be read. A
// database that cannot be reached at all is not caught: the command says so in one line.
bool read_counter(py::object& version) {
    try {
        version = RadiusReloadSignal.attr("current")();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(OperationalError) || e.matches(InterfaceError)) throw;
        warn("Could not read the cluster reload signal: %s", e.value());
        return false;
    }
}

// (version applied or None, whether a failure kept a possibly pending version from being
// applied). corventa uses the second half to report the failure instead of "nothing pending".
//
// A counter below this node's applied version is not old news: the database was restored (or
// the applied file says more than any counter ever did), so the counter started again and its
// value is applied. It is read twice first, since a request made on this node between the two
// reads also leaves the applied version above the first reading.
py::tuple apply_pending_outcome() {
    py::object version;
    if (!read_counter(version)) return py::make_tuple(py::none(), true);
    // Read after the counter: a request on this node between the two reads is then seen as
    // applied, never as a version older than the one read.
    py::object applied = own_read_applied();
    if (version < applied) {
        if (!read_counter(version)) return py::make_tuple(py::none(), true);
        applied = own_read_applied();
        if (version < applied)
            warn("The cluster reload version (%s) is below this node's applied version (%s); taking it as a new "
                 "start.", version, applied);
        else if (version <= applied)
            return py::make_tuple(py::none(), false);
    } else if (version <= applied) {
        return py::make_tuple(py::none(), false);
    }
    // Marker first, then the record: a failed record costs one extra signal at the next run, a
    // failed marker leaves the version unrecorded so the next run tries again.
    if (!glue::truthy(own_touch_marker())) return py::make_tuple(py::none(), true);
    own_write_applied(version);
    return py::make_tuple(version, false);
}

py::object apply_pending() {
    py::tuple outcome = own_apply_pending_outcome();
    return outcome[0];
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {{"settings", "django.conf:settings"}});
    m.attr("DEFAULT_MARKER") = py::str("/var/lib/quorvane/radius-reload");
    m.attr("DEFAULT_APPLIED") = py::str("/var/lib/quorvane/radius-reload-applied");
    m.attr("logger") = getLogger("apps.radius.reload");

    m.def("marker_path", &marker_path, "The reload marker's path (setting RADIUS_RELOAD_MARKER).");
    m.def("applied_path", &applied_path,
          "The applied-version file's path (setting RADIUS_RELOAD_APPLIED_MARKER).");
    m.def("_read_applied", &read_applied);
    m.def("_write_applied", &write_applied, "version"_a);
    m.def("_touch_marker", &touch_marker);
    m.def("request_radius_reload", &request_radius_reload,
          "Raise the cluster reload version and signal this node; False when either failed.");
    m.def("apply_pending_outcome", &apply_pending_outcome,
          "apply_pending() with whether a failure kept a pending version from being applied: (version or None, failed).");
    m.def("apply_pending", &apply_pending,
          "Signal this node for a newer cluster reload version; the version applied, or None.");
}
