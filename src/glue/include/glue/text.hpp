// Python text as the core's code points and back, for modules whose core works on code points
// (the host's own `splitlines`, `strip` and lengths; see core/text/text.hpp).
#pragma once

#include <glue/glue.hpp>

#include "core/text/text.hpp"

#include <string>
#include <string_view>
#include <vector>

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

// Python's `\w` for one code point of a str (a letter, a digit or another numeric character, as
// str.isalnum() says, or the underscore), for core functions that take a word test.
inline bool word_char(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// Whether a value is a str that holds a NUL character. No stored text holds one (PostgreSQL can
// neither store nor compare it, and the forms refuse it), so a lookup or filter by such a text
// matches nothing and must not reach the database, where PostgreSQL would fail the query.
inline bool holds_nul(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t at = PyUnicode_FindChar(s.ptr(), 0, 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// A list of texts: code points, or UTF-8 (lone surrogates kept), each a str.
inline py::list str_list(const std::vector<core::text::Text>& items) {
    py::list out;
    for (const core::text::Text& t : items) out.append(to_str(t));
    return out;
}
inline py::list str_list(const std::vector<std::string>& utf8_items) {
    py::list out;
    for (const std::string& t : utf8_items) out.append(from_utf8(t));
    return out;
}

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
