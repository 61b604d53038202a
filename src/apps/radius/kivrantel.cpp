// The router-list fingerprint: tells whether the routers in the database (FreeRADIUS's clients)
// changed since FreeRADIUS on this machine last started, so the directory configuration command
// restarts it only when it must.
//
// The fingerprint is SHA-256 over one canonical JSON line per router, sorted so that row order
// does not matter. The record of the running FreeRADIUS is a machine-local state file, replaced
// atomically (written as <file>.tmp, mode 0600, then renamed), so a reader sees the old record
// or the new one, never a torn one. Anything at that path that is not a whole fingerprint reads
// as "no record", which only ever calls for a restart.
#include <glue/files.hpp>
#include <glue/glue.hpp>
#include <glue/text.hpp>

#include "core/files/files.hpp"
#include "core/files/fingerprint.hpp"

#include <string>
#include <vector>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace files = core::files;
using glue::code_points;

glue::Lazy Path{"pathlib:Path"};

// rows: an iterable of rows, each an iterable of column values (the routers' values_list of
// CLIENT_COLUMNS). None stays null; every other value counts by its str(), so the key 7 and the
// text "7" are the same column value.
py::str clients_fingerprint(py::object rows) {
    std::vector<std::string> lines;
    for (py::handle row : rows) {
        std::vector<files::Value> values;
        for (py::handle v : row) {
            if (v.is_none())
                values.emplace_back(std::nullopt);
            else
                values.emplace_back(code_points(py::str(v)));
        }
        lines.push_back(files::json_line(values));
    }
    return py::str(files::fingerprint_of_lines(std::move(lines)));
}

// The recorded fingerprint, or None when there is no usable record: the file is missing or
// unreadable, its bytes are not valid text, or it holds anything but 64 lower-case hex digits
// (white space around them aside).
py::object read_recorded(py::object path) {
    std::string raw = glue::os_path(path);
    std::string content;
    if (!files::read_all(raw, content).ok()) return py::none();
    py::str text;
    try {
        text = glue::locale_text(content);
    } catch (py::error_already_set& e) {
        // A stray byte that does not decode is as unusable as any other damaged record; raising
        // would stop every later configuration run until someone removed the file by hand.
        if (e.matches(PyExc_UnicodeDecodeError)) return py::none();
        throw;
    }
    text = text.attr("strip")();
    if (!files::is_fingerprint(code_points(text))) return py::none();
    return text;
}

// Stores `fingerprint` (a text) with a line feed as the record; False when an OS error stopped
// it, in which case the previous record is untouched.
py::bool_ record(py::object fingerprint, py::object path) {
    py::object target = Path(path);
    if (!PyUnicode_Check(fingerprint.ptr()))
        throw py::type_error(std::string("the fingerprint must be a str, not ") +
                             Py_TYPE(fingerprint.ptr())->tp_name);
    std::string content = glue::utf8_strict(fingerprint) + "\n";  // UnicodeEncodeError for a lone surrogate
    std::string parent = glue::os_path(target.attr("parent"));
    std::string file = glue::os_path(target);
    if (!files::make_dirs(parent).ok()) return py::bool_(false);
    return py::bool_(files::replace_atomically(file, content, 0600).ok());
}

py::bool_ restart_needed(py::object recorded, py::object current) {
    if (recorded.is_none()) return py::bool_(true);
    return py::bool_(glue::ne(recorded, current));
}

}  // namespace

GLUE_MODULE(m) {
    // The setting CLIENTS_FINGERPRINT_FILE moves it (a checkout keeps it in var/); read when the
    // module loads.
    py::str fixed("/var/lib/quorvane/clients-fingerprint");
    py::object state_file = Path(glue::state_path("CLIENTS_FINGERPRINT_FILE", fixed));
    m.attr("STATE_FILE") = state_file;
    m.attr("CLIENT_COLUMNS") = py::make_tuple("id", "nasname", "shortname", "type", "secret", "server");

    m.def("clients_fingerprint", &clients_fingerprint, "rows"_a,
          "SHA-256 (64 lower-case hex digits) of the router rows, independent of their order.");
    m.def("read_recorded", &read_recorded, "path"_a = state_file,
          "The recorded fingerprint, or None when there is no usable record.");
    m.def("record", &record, "fingerprint"_a, "path"_a = state_file,
          "Replace the record atomically (mode 0600); False on an OS error.");
    m.def("restart_needed", &restart_needed, "recorded"_a, "current"_a,
          "True when there is no record or it differs from the current fingerprint.");
}
