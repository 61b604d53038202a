// Calls in and out the way the interpreter makes them, for the API's request path, where the
// work of each step is smaller than the general machinery around it:
//
// - module functions called like the interpreter's own built-ins (vectorcall), instead of
//   through pybind11's general dispatch (about 0.2 microseconds a call here). Arguments bind by
//   position or by name exactly as for a Python `def name(a, b)`, with Python's TypeError texts;
//   errors leave through the glue's one C++-to-Python mapping;
// - attributes read by interned names (`Name`): the interpreter caches attribute lookups by the
//   name object, so a text made afresh for each read (what `obj.attr("x")` does) misses those
//   caches and walks the class hierarchy every time;
// - calls with keywords made with a keyword-name tuple built once (`call`), as Python code's
//   calls are, instead of a new dict of new texts per call.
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

// An interned text, made on first use and kept for the process (never destroyed).
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    PyObject* ptr() const {
        if (!obj_ && !(obj_ = PyUnicode_InternFromString(text_))) throw py::error_already_set();
        return obj_;
    }
    operator py::handle() const { return ptr(); }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// obj.<name>
inline py::object attr(py::handle obj, const Name& name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A tuple of keyword names, built on first use and kept for the process.
template <std::size_t N>
class Keywords {
public:
    template <class... T>
    constexpr explicit Keywords(T... names) : names_{names...} {}
    PyObject* ptr() const {
        if (!tuple_) {
            PyObject* t = PyTuple_New(N);
            if (!t) throw py::error_already_set();
            for (std::size_t i = 0; i < N; ++i) {
                PyObject* n = PyUnicode_InternFromString(names_[i]);
                if (!n) throw py::error_already_set();
                PyTuple_SET_ITEM(t, i, n);
            }
            tuple_ = t;
        }
        return tuple_;
    }
    static constexpr std::size_t size = N;

private:
    std::array<const char*, N> names_;
    mutable PyObject* tuple_ = nullptr;
};
template <class... T>
Keywords(T...) -> Keywords<sizeof...(T)>;

// f(*positional, **dict(zip(keywords, values))), made as one vectorcall.
template <std::size_t K = 0>
py::object call(py::handle f, std::initializer_list<py::handle> positional, const Keywords<K>* keywords = nullptr,
                std::initializer_list<py::handle> values = {}) {
    PyObject* args[1 + 8 + 8];
    std::size_t n = 1;  // args[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (py::handle a : positional) args[n++] = a.ptr();
    for (py::handle v : values) args[n++] = v.ptr();
    std::size_t nargs = positional.size();
    PyObject* r = PyObject_Vectorcall(f.ptr(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      keywords ? keywords->ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj.<name>(*positional)
inline py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> positional = {}) {
    PyObject* args[1 + 8];
    std::size_t n = 0;
    args[n++] = obj.ptr();
    for (py::handle a : positional) args[n++] = a.ptr();
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), args, n, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A name of this module, read at every use, so the host and tests can replace it.
class Own {
public:
    constexpr explicit Own(const char* name) : name_(name) {}
    py::object get() const { return attr(glue::detail::this_module(), name_); }
    py::object operator()(std::initializer_list<py::handle> positional) const { return call(get(), positional); }

private:
    Name name_;
};

}  // namespace fastcall
