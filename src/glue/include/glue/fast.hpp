// Module functions on CPython's fast-call protocol, for the few functions whose work is so small
// that pybind11's generic dispatcher would cost more than the work itself (it converts every
// argument through its type casters and matches keywords by string comparison: about a
// microsecond for a call with a few keywords, several times the cost of building a RADIUS
// packet). Use m.def() or glue::def_decorated() everywhere else.
//
// A function is declared once, by the line a Python `def` would start with, and its doc:
//
//   py::object change_speed(py::handle host, py::handle secret, py::handle rate_limit, py::handle port,
//                           py::handle timeout, py::dict session);
//   py::object sessions(py::handle n);
//
//   GLUE_MODULE(m) {
//       m.attr("COA_PORT") = 3799;
//       glue::fast::def<&change_speed>(m, "change_speed(host, secret, rate_limit, port=COA_PORT, timeout=3.0, **session)",
//                                      "Changes a live session's rate limit; returns the outcome record.");
//       glue::fast::def<&sessions>(m, "_sessions(n)", "\"1 live session\" or \"%d live sessions\".");
//   }
//
// Python itself reads the declaration once, when the module loads: parameters with or without
// defaults, a bare `*` before keyword-only ones, `**name` collecting unknown keywords. Defaults
// are evaluated then, in the module's namespace as it stands (port=COA_PORT takes the value
// COA_PORT has at that moment, as a Python default would). From it the binder checks every call
// as Python checks a call of that `def` (the same TypeError texts for a missing, extra, unknown
// or repeated argument), and the text signature that inspect.signature() reads is the one
// Python gives the `def` (defaults shown by their repr, so keep to literals and constants).
//
// The C++ function takes one py::handle per parameter, in order (borrowed for the call: the
// argument or the default), and a py::dict last when the declaration collects **kwargs; a
// declaration that does not match fails the import. Whatever the function throws reaches
// Python through glue::detail::set_python_error(), as from every other entry point of the glue.
//
// Calls between such functions look the callee up on the module at call time (a patched
// attribute must be seen), and skip the Python call while it is still the function defined here:
//
//   if (glue::fast::replaced<&attr>()) return glue::fast::current<&attr>()(kind, value);
//   return attr(kind, value);
//
// A view the host wraps (a decorator such as the API's key check) is declared the same way, with
// its decorators last: glue::fast::def<&create>(m, "create(request)", doc, {api_view(...)}).
//
// glue::fast::Attr reads a module constant the same way at each call (glue::Late{":NAME"}, made
// cheap); fast::attr, fast::call and fast::call_method call out as the interpreter does (interned
// names, keyword tuples built once); and the conversions below turn arguments into views with
// Python's own errors.
#pragma once

#include <glue/glue.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace glue __attribute__((visibility("hidden"))) {
namespace fast {

namespace detail {

// A declaration as the binder reads it at each call. Constant-initialised (one per function,
// filled when the module loads), its Python objects leaked on purpose.
struct Signature {
    const char* name = nullptr;
    PyObject* interned = nullptr;         // the name, interned, for the module lookup
    PyObject* const* names = nullptr;     // interned parameter names
    PyObject* const* defaults = nullptr;  // one per parameter, null where it is required
    Py_ssize_t count = 0;                 // parameters, **kwargs not counted
    Py_ssize_t positional = 0;            // those before the keyword-only mark
    Py_ssize_t required = 0;              // leading positional parameters without a default
    bool collects = false;                // **kwargs
    PyObject* function = nullptr;         // the function object made for it
    PyObject* module_dict = nullptr;      // the module's namespace (the module lives for good)
};

// Fills out[0 .. sig.count) with the arguments of one call (borrowed), defaults where none was
// passed, and `rest` with the unknown keywords when the signature collects them; raises
// Python's TypeError for a call that does not fit.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject* rest);

// Reads the declaration, checks it against the C++ function's parameters, interns the names and
// keeps the defaults, makes the function object (the text signature in its doc) and sets
// module.<name>.
void define(py::module_& m, Signature& sig, PyMethodDef& method, const char* declaration, const char* doc,
            std::size_t arity, bool collects);

// This module's attribute `sig.name` now (NameError when it is gone).
py::object current(const Signature& sig);

inline bool replaced(const Signature& sig) {
    if (!sig.function) throw std::logic_error("glue::fast::replaced() before def() of that function");
    PyObject* fn = PyDict_GetItemWithError(sig.module_dict, sig.interned);
    if (!fn && PyErr_Occurred()) throw py::error_already_set();
    return fn != sig.function;
}

template <class... A>
constexpr bool last_is_dict() {
    if constexpr (sizeof...(A) == 0)
        return false;
    else
        return std::is_same_v<std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>, py::dict>;
}

template <class F>
struct Traits;
template <class R, class... A>
struct Traits<R (*)(A...)> {
    static constexpr bool collects = last_is_dict<A...>();
    static constexpr std::size_t handles = collects ? sizeof...(A) - 1 : sizeof...(A);
};

template <auto Fn>
inline Signature signature{};
template <auto Fn>
inline PyMethodDef method{};

template <auto Fn, std::size_t... I>
PyObject* invoke(PyObject* const* a, PyObject* rest, std::index_sequence<I...>) {
    if constexpr (Traits<decltype(Fn)>::collects)
        return Fn(py::handle(a[I])..., py::reinterpret_borrow<py::dict>(rest)).release().ptr();
    else
        return Fn(py::handle(a[I])...).release().ptr();
}

template <auto Fn>
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using T = Traits<decltype(Fn)>;
    PyObject* a[T::handles > 0 ? T::handles : 1];
    try {
        if constexpr (T::collects) {
            py::dict rest;
            bind(signature<Fn>, args, nargs, kwnames, a, rest.ptr());
            return invoke<Fn>(a, rest.ptr(), std::make_index_sequence<T::handles>());
        } else {
            bind(signature<Fn>, args, nargs, kwnames, a, nullptr);
            return invoke<Fn>(a, nullptr, std::make_index_sequence<T::handles>());
        }
    } catch (...) {
        glue::detail::set_python_error();
        return nullptr;
    }
}

}  // namespace detail

// Defines module.<name> as a fast-call function running Fn, from its declaration
// "name(parameters)"; returns the function object.
template <auto Fn>
py::object def(py::module_& m, const char* declaration, const char* doc) {
    using T = detail::Traits<decltype(Fn)>;
    PyMethodDef& method = detail::method<Fn>;
    method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&detail::call<Fn>));
    method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    detail::define(m, detail::signature<Fn>, method, declaration, doc, T::handles, T::collects);
    return py::reinterpret_borrow<py::object>(detail::signature<Fn>.function);
}

// The same, with module.<name> = decorators[0](decorators[1](...(function))), as if the
// decorators were stacked above the `def` in that order (glue::def_decorated's order); returns
// the decorated object. replaced<Fn>() is then always true, so a sibling calls the decorated
// function through the module, as Python code would.
template <auto Fn>
py::object def(py::module_& m, const char* declaration, const char* doc, std::initializer_list<py::handle> decorators) {
    py::object f = def<Fn>(m, declaration, doc);
    for (auto it = std::rbegin(decorators); it != std::rend(decorators); ++it)
        f = py::reinterpret_borrow<py::object>(*it)(f);
    m.attr(detail::signature<Fn>.interned) = f;
    return f;
}

// Whether module.<name> of Fn is no longer the function def<Fn>() made (a test or the host put
// something else there): then a sibling calls current<Fn>() instead of Fn.
template <auto Fn>
bool replaced() {
    return detail::replaced(detail::signature<Fn>);
}

// module.<name> of Fn, looked up now.
template <auto Fn>
py::object current() {
    return detail::current(detail::signature<Fn>);
}

// This module's attribute `name`, read at every use as glue::Late{":name"} reads it, but through
// an interned name straight from the module's dict, for the hot path of a fast function (a
// constant the host or tests may replace). Missing, it raises NameError as a global would.
class Attr {
public:
    constexpr explicit Attr(const char* name) : name_(name) {}
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    py::object get() const;
    py::object attr(const char* name) const { return get().attr(name); }
    template <class... A>
    py::object operator()(A&&... args) const {
        return get()(std::forward<A>(args)...);
    }

private:
    glue::Name name_;
};

// ---------------------------------------------------------------------------------------------
// Calls out, made the way the interpreter makes them: one vectorcall with the arguments in
// place, attributes read by interned names (glue::Name), and keywords named by a tuple built
// once (as compiled Python code names them), instead of pybind11's new tuple and dict of new
// texts per call. For the hot path of a fast function; everywhere else f(a, "k"_a = v) reads
// better.
//
//   const glue::Name objects{"objects"}, filter{"filter"}, first{"first"};
//   const fast::Keywords kOrgName{"organization", "name"};
//
//   py::object found = fast::call(fast::attr(fast::attr(Plan.get(), objects), filter), {}, kOrgName, {org, name});
//   py::object plan = fast::call_method(found, first);       // Plan.objects.filter(organization=org, name=name).first()

// The keyword names of a call, as the tuple of interned names CPython's vectorcall takes; built
// on first use and kept for good.
template <std::size_t N>
class Keywords {
public:
    template <class... T>
    constexpr explicit Keywords(T... names) : names_{names...} {}
    Keywords(const Keywords&) = delete;
    Keywords& operator=(const Keywords&) = delete;

    PyObject* ptr() const {
        if (!tuple_) make();
        return tuple_;
    }

private:
    void make() const {
        PyObject* t = PyTuple_New(N);
        if (!t) throw py::error_already_set();
        for (std::size_t i = 0; i < N; ++i) {
            PyObject* n = PyUnicode_InternFromString(names_[i]);
            if (!n) {
                Py_DECREF(t);
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), n);
        }
        tuple_ = t;
    }
    const char* names_[N];
    mutable PyObject* tuple_ = nullptr;
};
template <class... T>
Keywords(T...) -> Keywords<sizeof...(T)>;

namespace detail {
constexpr std::size_t kMaxCallArgs = 12;
py::object vectorcall(py::handle f, std::initializer_list<py::handle> positional, PyObject* kwnames,
                      std::initializer_list<py::handle> values);
}  // namespace detail

// obj.<name>, read by its interned name.
inline py::object attr(py::handle obj, const glue::Name& name) {
    return glue::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// f(*positional)
inline py::object call(py::handle f, std::initializer_list<py::handle> positional) {
    return detail::vectorcall(f, positional, nullptr, {});
}

// f(*positional, **dict(zip(keywords, values))); as many values as keywords.
template <std::size_t N>
py::object call(py::handle f, std::initializer_list<py::handle> positional, const Keywords<N>& keywords,
                std::initializer_list<py::handle> values) {
    if (values.size() != N) throw std::logic_error("glue::fast::call: as many values as keywords");
    return detail::vectorcall(f, positional, keywords.ptr(), values);
}

// obj.<name>(*positional), without making the bound method.
py::object call_method(py::handle obj, const glue::Name& name, std::initializer_list<py::handle> positional = {});

// ---------------------------------------------------------------------------------------------
// Argument conversions, each with the error Python code would raise; `what` names the argument
// in the text ("the reply must be bytes, not str").

// A bytes or bytearray argument as a view, valid while the object lives unchanged.
inline std::span<const std::uint8_t> bytes_view(py::handle o, const char* what) {
    PyObject* p = o.ptr();
    if (PyBytes_Check(p))
        return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(p)), static_cast<std::size_t>(PyBytes_GET_SIZE(p))};
    if (PyByteArray_Check(p))
        return {reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(p)),
                static_cast<std::size_t>(PyByteArray_GET_SIZE(p))};
    throw py::type_error(std::string(what) + " must be bytes, not " + Py_TYPE(p)->tp_name);
}

// A str argument as a view of its UTF-8 form (kept by the str; a lone surrogate raises
// UnicodeEncodeError, as str.encode() does).
inline std::span<const std::uint8_t> text_view(py::handle o, const char* what) {
    if (!PyUnicode_Check(o.ptr())) throw py::type_error(std::string(what) + " must be text, not " + Py_TYPE(o.ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!s) throw py::error_already_set();
    return {reinterpret_cast<const std::uint8_t*>(s), static_cast<std::size_t>(n)};
}

namespace detail {
unsigned long checked_index(py::handle o, unsigned long max, const char* what);
}

// An integer argument from 0 to max: an int, or anything with __index__ (bool included, as in
// Python); TypeError for other types, ValueError "<what> must be from 0 to <max>" outside.
inline unsigned long uint_in(py::handle o, unsigned long max, const char* what) {
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (!overflow && v >= 0 && static_cast<unsigned long long>(v) <= max) return static_cast<unsigned long>(v);
    }
    return detail::checked_index(o, max, what);
}

// A new bytes object of `size` bytes in `out`, to be filled through the pointer returned.
inline std::uint8_t* new_bytes(py::object& out, std::size_t size) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!b) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(b);
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
}

inline py::bytes to_bytes(std::span<const std::uint8_t> b) {
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

// Python truth (`bool(x)`) with the common argument values, exact str, None and the two bools,
// decided inline; anything else as glue::truthy(). A fast function's argument checks run it on
// most arguments, where the full protocol call is a noticeable part of the cost.
inline bool truthy(py::handle h) {
    PyObject* o = h.ptr();
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    return glue::truthy(h);
}

}  // namespace fast
}  // namespace glue

