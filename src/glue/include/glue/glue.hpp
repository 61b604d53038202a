// The helper layer for writing Django code in C++.
//
// Every extension module under src/apps/ includes this header (and glue/module.hpp for its
// entry point). It keeps module files short and alike: framework symbols are namespace-scope
// `Lazy` handles, host and sibling functions are looked up at call time (`late`, `here`), classes
// are built through their metaclass (`make_class`), and `with`/`atomic` run a body exactly like
// a Python `with` statement.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace glue __attribute__((visibility("hidden"))) {

// ---------------------------------------------------------------------------------------------
// Symbols

// Imports "pkg.mod:Attr.sub" (or "pkg.mod" for the module itself) and returns a new reference.
py::object resolve(const char* spec);

// A handle to a framework symbol, resolved on first use and deliberately leaked.
//
// Constant-initialised, so a namespace-scope `glue::Lazy x{"django.shortcuts:render"};` has no
// C++ guard: the GIL alone serialises first use. A function-local `static py::object` would take
// a guard that can deadlock against an import releasing the GIL, and its destructor would run
// after the interpreter is gone; neither happens here.
class Lazy {
public:
    constexpr explicit Lazy(const char* spec) : spec_(spec) {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    py::handle handle() const {
        if (!obj_) obj_ = resolve(spec_).release().ptr();
        return obj_;
    }
    py::object get() const { return py::reinterpret_borrow<py::object>(handle()); }
    operator py::handle() const { return handle(); }  // so `{Base}` lists and handle params take it
    py::object attr(const char* name) const { return get().attr(name); }
    template <class... A>
    py::object operator()(A&&... args) const {
        return handle()(std::forward<A>(args)...);
    }
    const char* spec() const { return spec_; }

private:
    const char* spec_;
    mutable PyObject* obj_ = nullptr;
};

// A class made by make_class(), kept for super() and isinstance(); leaked like Lazy.
class ClassRef {
public:
    constexpr ClassRef() = default;
    ClassRef(const ClassRef&) = delete;
    ClassRef& operator=(const ClassRef&) = delete;

    void set(py::handle cls) {
        if (obj_) return;  // a module body runs once per process
        obj_ = cls.inc_ref().ptr();
    }
    py::handle handle() const {
        if (!obj_) throw std::logic_error("glue::ClassRef used before its class was built");
        return obj_;
    }
    py::object get() const { return py::reinterpret_borrow<py::object>(handle()); }
    operator py::handle() const { return handle(); }
    py::object attr(const char* name) const { return get().attr(name); }
    template <class... A>
    py::object operator()(A&&... args) const {
        return handle()(std::forward<A>(args)...);
    }

private:
    PyObject* obj_ = nullptr;
};

// Looks "pkg.mod:attr" up now, at every call, so tests and the host can patch it and import
// order stays the caller's: glue::late("apps.subscribers.live:apply_speed")(org, names, ...).
inline py::object late(const char* spec) { return resolve(spec); }

namespace detail {
void set_this_module(py::module_ m);
PyObject* this_module();
}  // namespace detail

// This module's own attribute, looked up at call time: calls between a module's functions go
// through here so that patching `module._exchange` is seen by `module.disconnect`.
inline py::object here(const char* name) {
    return py::reinterpret_borrow<py::object>(detail::this_module()).attr(name);
}
// This module itself, and its dotted name ("apps.radius.coa").
inline py::module_ this_module() {
    return py::reinterpret_borrow<py::module_>(detail::this_module());
}
std::string module_name();

// ---------------------------------------------------------------------------------------------
// Python semantics

// Python truth (`bool(x)`), raising what __bool__ raises.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// str(x) as UTF-8.
inline std::string str(py::handle h) { return py::str(h).cast<std::string>(); }

// Python `a == b` and `a != b`: the rich comparison itself, with no identity shortcut
// (py::object::equal() says true for `x is x` even where `x != x`, as for NaN).
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);

// getattr(obj, name, dflt): the attribute, or dflt when reading it raises AttributeError. Any
// other error from the attribute (a failing property, a database error) reaches the caller;
// py::getattr(obj, name, dflt) would swallow those too.
py::object getattr_or(py::handle obj, const char* name, py::handle dflt = py::none());

// Python's "%"-formatting: pct("Plan \"%s\" updated.", name) prints Decimal, None and bool the
// way Python does.
template <class... A>
py::str pct(const char* fmt, A&&... args) {
    return py::str(fmt).attr("__mod__")(py::make_tuple(std::forward<A>(args)...));
}

// A keyword option with a default (None counts as absent).
template <class T>
T opt(const py::dict& kwargs, const char* name, T dflt) {
    if (!kwargs.contains(name)) return dflt;
    py::object v = kwargs[name];
    if (v.is_none()) return dflt;
    return v.cast<T>();
}

// Model.objects
inline py::object objects(py::handle model) { return model.attr("objects"); }

// ---------------------------------------------------------------------------------------------
// Errors

// Raises an instance of any Python exception class: glue::raise(ValidationError, "msg",
// "code"_a = "x"). The exception passes through pybind11 untouched.
template <class Exc, class... A>
[[noreturn]] void raise(const Exc& cls, A&&... args) {
    py::object e = cls(std::forward<A>(args)...);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// Makes module.Name an exception class derived from `base` (default Exception), with
// __module__ set to this module, and remembers it in `ref` for raising and matching.
py::object exception(py::module_& m, const char* name, ClassRef& ref,
                     py::handle base = PyExc_Exception);

// ---------------------------------------------------------------------------------------------
// Context managers and transactions

namespace detail {
// What `with` returns when __exit__ suppressed the body's error: None for an object result.
template <class R>
R suppressed_result() {
    if constexpr (std::is_same_v<R, py::object>)
        return py::none();
    else
        return R();
}
py::object exit_with_current(py::handle exit, py::handle cm, const py::error_already_set& e);
bool exit_with_cpp_exception(py::handle exit, py::handle cm);
}  // namespace detail

// Runs body inside `with cm as entered:` with the statement's exact semantics: __enter__ and
// __exit__ are looked up on the type; an error in the body (Python or C++) is shown to __exit__
// with its real type and value (a C++-raised error has no traceback: None is passed, since a NULL
// would make __exit__ fail and leave a transaction open); __exit__ runs once; a true result
// suppresses the error (the result is then None, or a value-initialised R). The normal-path __exit__
// sits outside the try, so an error from it (a failed COMMIT) propagates as it is.
template <class F>
auto with(py::handle cm, F&& body) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    py::object enter = type.attr("__enter__");
    py::object exit = type.attr("__exit__");
    py::object entered = enter(cm);
    auto run = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<F, py::object>)
            return body(entered);
        else
            return body();
    };
    using R = std::decay_t<decltype(run())>;
    if constexpr (std::is_void_v<R>) {
        try {
            run();
        } catch (py::error_already_set& e) {
            if (!truthy(detail::exit_with_current(exit, cm, e))) throw;
            return;
        } catch (...) {
            if (!detail::exit_with_cpp_exception(exit, cm)) throw;
            return;
        }
        exit(cm, py::none(), py::none(), py::none());
    } else {
        R result;
        try {
            result = run();
        } catch (py::error_already_set& e) {
            if (!truthy(detail::exit_with_current(exit, cm, e))) throw;
            return detail::suppressed_result<R>();
        } catch (...) {
            if (!detail::exit_with_cpp_exception(exit, cm)) throw;
            return detail::suppressed_result<R>();
        }
        exit(cm, py::none(), py::none(), py::none());
        return result;
    }
}

py::object atomic_block(const char* using_ = nullptr);

// with transaction.atomic(using=...): body   (rolls back on any error, Python or C++)
template <class F>
auto atomic(F&& body, const char* using_ = nullptr) {
    return with(atomic_block(using_), std::forward<F>(body));
}

// ---------------------------------------------------------------------------------------------
// Classes

// Builds a Python class through its metaclass, exactly like a `class` statement, so Django's
// form, model-form and command metaclasses run as usual:
//
//   glue::make_class(m, "PlanForm", {ModelForm})
//       .inner("Meta", py::dict("model"_a = Plan, "fields"_a = fields))
//       .def("clean", &plan_clean)
//       .finish(&PlanForm);
//
// Methods are pybind11 functions marked is_method, so they bind `self`; the "__init__" and
// "__setstate__" slots get functions named "init"/"setstate" (pybind11 would otherwise take them
// for its own constructors). __module__ and __qualname__ are always set.
class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, py::tuple bases);

    ClassBuilder& attr(const char* name, py::object value);
    ClassBuilder& inner(const char* name, py::dict ns, py::tuple bases = py::tuple());

    template <class Fn, class... Extra>
    ClassBuilder& def(const char* name, Fn&& fn, const Extra&... extra) {
        std::string fn_name = py_name(name);
        ns_[name] = py::cpp_function(std::forward<Fn>(fn), py::name(fn_name.c_str()),
                                     py::is_method(module_), extra...);
        return *this;
    }
    template <class Fn, class... Extra>
    ClassBuilder& def_static(const char* name, Fn&& fn, const Extra&... extra) {
        ns_[name] = py::staticmethod(
            py::cpp_function(std::forward<Fn>(fn), py::name(name), py::scope(module_), extra...));
        return *this;
    }
    // fn receives the class first; name it ("cls"_a) when naming the other arguments.
    template <class Fn, class... Extra>
    ClassBuilder& def_classmethod(const char* name, Fn&& fn, const Extra&... extra) {
        py::cpp_function f(std::forward<Fn>(fn), py::name(name), py::scope(module_), extra...);
        ns_[name] = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
        return *this;
    }
    template <class Fn>
    ClassBuilder& property(const char* name, Fn&& getter) {
        py::cpp_function f(std::forward<Fn>(getter), py::name(name), py::is_method(module_));
        ns_[name] = resolve("builtins:property")(f);
        return *this;
    }

    // Creates the class, sets module.Name (unless `publish` is false) and fills `ref`.
    py::object finish(ClassRef* ref = nullptr, bool publish = true);

private:
    static std::string py_name(const char* name);
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

ClassBuilder make_class(py::module_& m, const char* name, std::initializer_list<py::handle> bases);

// super(cls, self)
py::object super(const ClassRef& cls, py::handle self);

// ---------------------------------------------------------------------------------------------
// Functions

// module.name = decorators[0](decorators[1](...(fn))), as if the decorators were stacked above a
// `def` in that order. Name the arguments Django passes by keyword (URL captures).
template <class Fn, class... Extra>
py::object def_decorated(py::module_& m, const char* name, std::initializer_list<py::handle> decorators,
                         Fn&& fn, const Extra&... extra) {
    py::object f = py::cpp_function(std::forward<Fn>(fn), py::name(name), py::scope(m),
                                    py::sibling(py::none()), extra...);
    std::vector<py::handle> ds(decorators);
    for (auto it = ds.rbegin(); it != ds.rend(); ++it) f = py::reinterpret_borrow<py::object>(*it)(f);
    m.attr(name) = f;
    return f;
}

// A real Python function `def name(params): return impl(...)` forwarding every parameter, for
// Django APIs that introspect or set attributes on a callable (signals, template filters,
// handler404, the migration serialiser). Set as module.name and returned.
py::object trampoline(py::module_& m, const char* name, const char* params, py::object impl);

template <class Fn>
py::object with_signature(py::module_& m, const char* name, const char* params, Fn&& fn) {
    std::string impl_name = std::string("_") + name + "_impl";
    py::cpp_function impl(std::forward<Fn>(fn), py::name(impl_name.c_str()), py::scope(m));
    return trampoline(m, name, params, impl);
}

// ---------------------------------------------------------------------------------------------
// Django helpers used by many modules

namespace messages {
void success(py::handle request, py::handle text);
void warning(py::handle request, py::handle text);
void error(py::handle request, py::handle text);
}  // namespace messages

// request.method == "POST"
bool is_post(py::handle request);

// ---------------------------------------------------------------------------------------------
// Time: exact integer-microsecond conversion of aware datetimes (pybind11/chrono.h drops tzinfo).

std::int64_t to_epoch_us(py::handle aware_dt);  // ValueError for a naive datetime
py::object from_epoch_us(std::int64_t us);      // aware, UTC

}  // namespace glue

// Lazy and ClassRef pass into Python calls as the objects they stand for.
namespace pybind11::detail {
template <>
struct type_caster<glue::Lazy> {
    static constexpr auto name = const_name("object");
    static handle cast(const glue::Lazy& src, return_value_policy, handle) { return src.handle().inc_ref(); }
};
template <>
struct type_caster<glue::ClassRef> {
    static constexpr auto name = const_name("type");
    static handle cast(const glue::ClassRef& src, return_value_policy, handle) { return src.handle().inc_ref(); }
};
}  // namespace pybind11::detail
