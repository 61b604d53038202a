/*
 * Converts paths and file text between Python and bytes with Python's own os and locale functions,
 * and raises an errno as OSError.
 */
#include <glue/files.hpp>

#include <cerrno>

namespace glue {

namespace {
Lazy fsencode{"os:fsencode"};
Lazy fsdecode{"os:fsdecode"};
Lazy preferred_encoding{"locale:getpreferredencoding"};
}  // namespace

std::string os_path(py::handle path) { return py::bytes(fsencode(path)).cast<std::string>(); }

py::str from_os_path(std::string_view bytes) { return fsdecode(py::bytes(bytes.data(), bytes.size())); }

py::str path_text(py::handle path) { return fsdecode(path); }

py::str locale_text(std::string_view bytes) {
    return py::bytes(bytes.data(), bytes.size()).attr("decode")(preferred_encoding(false));
}

// The call reads errno, so it is set just before; Python picks the subclass, such as
// FileNotFoundError for ENOENT.
void raise_os_error(int error, py::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

}  // namespace glue
