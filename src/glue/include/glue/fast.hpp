// Module functions on CPython's fast-call protocol, for the few functions whose work is so small
// that pybind11's generic dispatcher would cost more than the work itself (it converts every
// argument through its type casters and matches keywords by string comparison: about a
// microsecond for a call with a few keywords, several times the cost of building a RADIUS
// packet). Use m.def() or glue::def_decorated() everywhere else.
//
// A function is declared once: its name, its parameters in order with their defaults, a
// keyword-only mark, an optional **kwargs collection, and its doc. From that one declaration
// the binder checks every call as Python checks a call of a `def` with that signature (the same
// TypeError texts for a missing, extra, unknown or repeated argument), and writes the text
// signature that inspect.signature() reads.
//
//   py::object change_speed(py::handle host, py::handle secret, py::handle rate_limit, py::handle port,
//                           py::handle timeout, py::handle attempts, py::dict session);
//   py::object sessions(py::handle n);
//
//   GLUE_MODULE(m) {
//       m.attr("COA_PORT") = 3799;
//       using glue::fast::arg;
//       glue::fast::def<&change_speed>(m, "change_speed",
//           {"host", "secret", "rate_limit", arg("port") = m.attr("COA_PORT"), arg("timeout") = 3.0,
//            arg("attempts") = 2, glue::fast::kwargs("session")},
//           "Changes a live session's rate limit; returns the outcome record.");
//       glue::fast::def<&sessions>(m, "_sessions", {"n"}, "\"1 live session\" or \"%d live sessions\".");
//   }
//
// The C++ function takes one py::handle per parameter, in order (borrowed for the call: the
// argument or the default), and a py::dict last when the declaration collects **kwargs. A
// default is the value given at load (m.attr("COA_PORT") is read once, as a Python default is
// evaluated once); in the text signature it appears as its repr(), so give values whose repr is
// a literal (numbers, text, None, True/False). glue::fast::kw_only() makes the parameters after
// it keyword-only, like a bare `*`. Whatever the function throws reaches Python through
// glue::detail::set_python_error(), as from every other entry point of the glue.
//
// Calls between such functions look the callee up on the module at call time (a patched
// attribute must be seen), and skip the Python call while it is still the function defined here:
//
//   if (glue::fast::replaced<&attr>()) return glue::fast::current<&attr>()(kind, value);
//   return attr(kind, value);
#pragma once

#include <glue/glue.hpp>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace glue __attribute__((visibility("hidden"))) {
namespace fast {

// One entry of a declaration: a parameter (required, or with a default), the keyword-only mark,
// or the **kwargs collection.
struct Param {
    enum class Kind { parameter, kw_only, kwargs };
    Param(const char* name) : name(name) {}  // NOLINT: a bare name is a required parameter
    Param(const char* name, py::object dflt, Kind kind = Kind::parameter)
        : name(name), dflt(std::move(dflt)), kind(kind) {}
    const char* name;
    py::object dflt;  // null for a required parameter
    Kind kind = Kind::parameter;
};

// arg("port") = 3799: a parameter with a default.
struct arg {
    constexpr explicit arg(const char* name) : name(name) {}
    template <class T>
    Param operator=(T&& dflt) const {
        if constexpr (std::is_convertible_v<T, py::object>)
            return Param(name, py::object(std::forward<T>(dflt)));
        else
            return Param(name, py::cast(std::forward<T>(dflt)));
    }
    operator Param() const { return Param(name); }  // NOLINT
    const char* name;
};

// `*`: the parameters after it can only be passed by keyword.
inline Param kw_only() { return Param("*", py::object(), Param::Kind::kw_only); }

// `**name`: unknown keywords are collected into a dict, the function's last argument.
inline Param kwargs(const char* name) { return Param(name, py::object(), Param::Kind::kwargs); }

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
};

// Fills out[0 .. sig.count) with the arguments of one call (borrowed), defaults where none was
// passed, and `rest` with the unknown keywords when the signature collects them; raises
// Python's TypeError for a call that does not fit.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject* rest);

// Checks a declaration against the C++ function's arity, interns its names and keeps its
// defaults, makes the function object (with the text signature in its doc) and sets module.name.
void define(py::module_& m, Signature& sig, PyMethodDef& method, const char* name,
            std::initializer_list<Param> params, const char* doc, std::size_t arity, bool collects);

// This module's attribute `sig.name` now (NameError when it is gone).
py::object current(const Signature& sig);
bool replaced(const Signature& sig);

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

// Defines module.name as a fast-call function running Fn; returns the function object.
template <auto Fn>
py::object def(py::module_& m, const char* name, std::initializer_list<Param> params, const char* doc) {
    using T = detail::Traits<decltype(Fn)>;
    PyMethodDef& method = detail::method<Fn>;
    method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&detail::call<Fn>));
    method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    detail::define(m, detail::signature<Fn>, method, name, params, doc, T::handles, T::collects);
    return py::reinterpret_borrow<py::object>(detail::signature<Fn>.function);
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

}  // namespace fast
}  // namespace glue
