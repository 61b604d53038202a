// Python text as the core's code points and back, for modules whose core works on code points
// (the host's own `splitlines`, `strip` and lengths; see core/text/text.hpp).
#pragma once

#include <glue/glue.hpp>

#include "core/text/text.hpp"

#include <string>
#include <string_view>

namespace glue __attribute__((visibility("hidden"))) {

// A str as code points (lone surrogates kept).
inline core::text::Text code_points(py::handle s) {
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(s.ptr());
    if (!buf) throw py::error_already_set();
    core::text::Text out(reinterpret_cast<const char32_t*>(buf), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.ptr())));
    PyMem_Free(buf);
    return out;
}

// Code points (or ASCII text) back as a str.
inline py::str to_str(core::text::TextView t) { return from_utf8(core::text::to_utf8(t)); }
inline py::str to_str(std::string_view ascii) { return py::str(ascii.data(), ascii.size()); }

// A text argument: a str, or None for an absent value (the empty text). Anything else is refused
// as the host's own text functions refuse it, bytes included.
inline core::text::Text text_arg(py::handle v, const char* what = "value") {
    if (v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str or None, not " + Py_TYPE(v.ptr())->tp_name);
    return code_points(v);
}

// A record field as it would be written into a file: a str as it is, None as nothing, any other
// value in its str() form.
inline core::text::Text text_form(py::handle v) {
    if (v.is_none()) return {};
    if (PyUnicode_Check(v.ptr())) return code_points(v);
    return code_points(py::str(v));
}

}  // namespace glue
