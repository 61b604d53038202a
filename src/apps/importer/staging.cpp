// The importer's staging area: one private directory per staged import, named by a random
// token that the host hands around in place of a path, directly under the staging root.
//
// The root is chosen once, when the module loads: the setting QUORVANE_IMPORT_DIR when it is
// true, else the environment variable of that name when it is present (even empty), else
// /var/lib/quorvane/imports. The directories on disk are the whole state. Every lookup stays
// directly inside the root: a token holding a slash or a full stop names nothing.
#include <glue/files.hpp>
#include <glue/glue.hpp>

#include <string>
#include <vector>

#include "core/staging/staging.hpp"

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace staging = core::staging;
using glue::os_path;

glue::Lazy settings{"django.conf:settings"};
glue::Lazy environ{"os:environ"};
glue::Lazy os_sep{"os:sep"};
glue::Lazy path_join{"os.path:join"};
glue::Late now{"time:time"};
glue::Late ROOT{":ROOT"};
glue::Late MAX_AGE_SECONDS{":MAX_AGE_SECONDS"};
glue::Late own_root{":_root"};
glue::Late own_path_for{":path_for"};

constexpr const char* kDefaultRoot = "/var/lib/quorvane/imports";
constexpr mode_t kPrivate = 0700;

// Raises the OS error of a failed call the way the host's file functions do (FileNotFoundError,
// PermissionError, ... with the path as its filename).
[[noreturn]] void raise_os_error(const staging::Failure& f) { glue::raise_os_error(f.error, glue::from_os_path(f.path)); }

py::object choose_root() {
    py::object setting = glue::getattr_or(settings, "QUORVANE_IMPORT_DIR");
    if (glue::truthy(setting)) return setting;
    py::str name("QUORVANE_IMPORT_DIR");
    if (environ.attr("__contains__")(name).cast<bool>()) return environ.get()[name];
    return py::str(kDefaultRoot);
}

py::object root() {
    py::object r = ROOT.get();
    staging::Failure f = staging::make_dirs(os_path(r), kPrivate);
    if (!f.ok()) raise_os_error(f);
    return r;
}

py::tuple new_token() {
    py::str token(staging::new_token());
    py::object path = path_join(own_root(), token);
    staging::Failure f = staging::make_dir(os_path(path), kPrivate);
    if (!f.ok()) raise_os_error(f);
    return py::make_tuple(token, path);
}

bool holds(py::handle token, py::handle part) {
    int r = PySequence_Contains(token.ptr(), part.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object path_for(py::object token) {
    if (!glue::truthy(token) || holds(token, py::str("/")) || holds(token, py::str(".")) || holds(token, os_sep))
        return py::none();
    py::object path = path_join(own_root(), token);
    // A path the system cannot even be handed (a NUL inside, text that has no bytes) names no
    // directory: the NUL would otherwise cut the path short at the system call.
    std::string raw;
    if (!glue::unless_value_error([&] { raw = os_path(path); })) return py::none();
    if (raw.find('\0') != std::string::npos || !staging::is_directory(raw)) return py::none();
    return path;
}

void clear(py::object token) {
    py::object path = own_path_for(token);
    if (!path.is_none()) staging::remove_tree(os_path(path));
}

void sweep() {
    py::object r;
    try {
        r = own_root();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    std::string dir = os_path(r);
    std::vector<std::string> names;
    if (staging::list(dir, names) != 0) return;
    py::object cutoff = py::reinterpret_steal<py::object>(PyNumber_Subtract(now().ptr(), MAX_AGE_SECONDS.get().ptr()));
    if (!cutoff) throw py::error_already_set();
    for (const std::string& name : names) {
        std::string path = staging::join(dir, name);
        bool is_dir = false;
        double mtime = 0;
        if (staging::directory_time(path, is_dir, mtime) != 0 || !is_dir) continue;  // vanished, or a file
        int older = PyObject_RichCompareBool(py::float_(mtime).ptr(), cutoff.ptr(), Py_LT);
        if (older < 0) throw py::error_already_set();
        if (older) staging::remove_tree(path);
    }
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("ROOT") = choose_root();
    m.attr("MAX_AGE_SECONDS") = 86400;
    m.def("_root", &root);
    m.def("new_token", &new_token);
    m.def("path_for", &path_for, "token"_a);
    m.def("clear", &clear, "token"_a);
    m.def("sweep", &sweep);
}
