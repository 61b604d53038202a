// Paths and operating-system errors as the host's own file functions see them: a path given as
// str, bytes or a path object becomes the system's bytes once, here, and a failed system call
// becomes the OSError that open() or os.mkdir() would raise.
//
//   std::string raw = glue::os_path(path);                       // os.fsencode(path)
//   if (::mkdir(raw.c_str(), 0700) != 0) glue::raise_os_error(errno, glue::from_os_path(raw));
#pragma once

#include <glue/glue.hpp>

#include <string>
#include <string_view>

namespace glue __attribute__((visibility("hidden"))) {

// os.fsencode(path): the system's bytes of a path given as str, bytes or a path object (os.fspath
// is applied first), with its errors: TypeError for any other value, UnicodeEncodeError for text
// the file system encoding cannot hold. A NUL inside stays in the bytes; the caller decides.
std::string os_path(py::handle path);

// os.fsdecode(bytes): the text the host names a path's bytes by (undecodable bytes as surrogates).
py::str from_os_path(std::string_view bytes);

// os.fsdecode(path): a path given as str, bytes or a path object, as text.
py::str path_text(py::handle path);

// A file's bytes as the text a text-mode open() reads from them: decoded in the locale's preferred
// encoding, with its UnicodeDecodeError (a ValueError) for bytes that do not decode. Line ends
// are left as they are.
py::str locale_text(std::string_view bytes);

// Raises the OSError of a failed system call with that errno, as the host's file functions do:
// OSError(errno, strerror(errno), filename), which is the matching subclass (FileNotFoundError,
// PermissionError, IsADirectoryError ...). No filename (a null handle) gives the two-argument form
// that a failed write() or close() raises.
[[noreturn]] void raise_os_error(int error, py::handle filename = py::handle());

}  // namespace glue
