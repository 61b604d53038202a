// Conversions shared by the directory modules (orsquell, dorvanth, bastrovel): Python text to the
// core's code points and back, and the text forms of record fields.
#pragma once

#include <glue/glue.hpp>

#include "core/ldap/text.hpp"

#include <string>

namespace ldap_text __attribute__((visibility("hidden"))) {

using core::ldap::Text;

// A str as code points (lone surrogates kept).
inline Text code_points(py::handle s) { return core::ldap::from_utf8(glue::utf8(s)); }

inline py::str to_str(core::ldap::TextView t) { return glue::from_utf8(core::ldap::to_utf8(t)); }
inline py::str to_str(std::string_view ascii) { return py::str(ascii.data(), ascii.size()); }

// The value a check takes: a str, or None for an absent value (the empty text). Anything else is
// refused as the host's own text functions refuse it, bytes included.
inline Text check_value(py::handle v, const char* what = "value") {
    if (v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str or None, not " + Py_TYPE(v.ptr())->tp_name);
    return code_points(v);
}

// A record field as it would be written into a file: a str as it is, None as nothing, any other
// value in its str() form.
inline Text text_form(py::handle v) {
    if (v.is_none()) return {};
    if (PyUnicode_Check(v.ptr())) return code_points(v);
    return code_points(py::str(v));
}

}  // namespace ldap_text
