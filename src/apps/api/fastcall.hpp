// Module functions called the way the interpreter calls its own built-ins (vectorcall), for the
// few functions on an API request's path whose work is smaller than pybind11's general dispatch
// (about 0.2 microseconds a call here). Arguments bind by position or by name exactly as for a
// Python `def name(a, b)`, with Python's TypeError texts; errors leave through the glue's one
// C++-to-Python mapping.
//
//   py::object parse(PyObject* const* a) { ... a[0], a[1] ... }
//   constexpr fastcall::Signature kParse{"parse", {"raw", "content_type"}, "doc"};
//   PyMethodDef defs[] = {fastcall::method<kParse, &parse>(), {}};   // namespace scope
//   fastcall::add(m, defs);                                          // in GLUE_MODULE
#pragma once

#include <glue/glue.hpp>

#include <array>

namespace fastcall {

constexpr int kMaxParams = 4;

struct Signature {
    const char* name;
    std::array<const char*, kMaxParams> params;  // unused ones are nullptr
    const char* doc;

    constexpr int count() const {
        int n = 0;
        while (n < kMaxParams && params[n]) ++n;
        return n;
    }
};

// Binds the call's arguments to `s`'s parameters in `out`; false with a TypeError set otherwise.
inline bool bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const int count = s.count();
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", s.name, count,
                     count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        for (Py_ssize_t j = 0, n = PyTuple_GET_SIZE(kwnames); j < n; ++j) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, j);
            int k = 0;
            while (k < count && PyUnicode_CompareWithASCIIString(name, s.params[k]) != 0) ++k;
            if (k == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, name);
                return false;
            }
            if (out[k]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", s.name, s.params[k]);
                return false;
            }
            out[k] = args[nargs + j];
        }
    }
    for (int k = 0; k < count; ++k) {
        if (!out[k]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", s.name, s.params[k]);
            return false;
        }
    }
    return true;
}

template <const Signature& S, py::object (*Impl)(PyObject* const*)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[kMaxParams] = {};
    if (!bind(S, args, nargs, kwnames, bound)) return nullptr;
    try {
        return Impl(bound).release().ptr();
    } catch (...) {
        glue::detail::set_python_error();
        return nullptr;
    }
}

template <const Signature& S, py::object (*Impl)(PyObject* const*)>
constexpr PyMethodDef method() {
    return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<S, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, S.doc};
}

// Sets module.<name> for each entry of `defs` (ended by an empty entry, kept for the process).
inline void add(py::module_& m, PyMethodDef* defs) {
    py::object module_name = m.attr("__name__");
    for (PyMethodDef* d = defs; d->ml_name; ++d) {
        PyObject* f = PyCFunction_NewEx(d, nullptr, module_name.ptr());
        if (!f) throw py::error_already_set();
        m.attr(d->ml_name) = py::reinterpret_steal<py::object>(f);
    }
}

}  // namespace fastcall
