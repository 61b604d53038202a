// The helper layer for writing Django code in C++.
//
// Every extension module under src/apps/ includes this header (and glue/module.hpp for its
// entry point). It keeps module files short and alike: framework symbols are namespace-scope
// `Lazy` handles, host and sibling names are `Late` handles looked up at each use, classes are
// built through their metaclass (`make_class`), and `with`/`atomic` run a body exactly like a
// Python `with` statement. src/glue/README.md shows the shapes of a module, a page and a
// periodic command.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace glue __attribute__((visibility("hidden"))) {

// ---------------------------------------------------------------------------------------------
// Reaching Python objects: two ways, named for what they mean.
//
//   glue::Lazy render{"django.shortcuts:render"};       a framework or standard-library symbol,
//                                                       bound once, on first use
//   glue::Lazy PlanForm;                                 a class (or exception) this module builds,
//                                                       bound once by make_class(...).finish(&PlanForm)
//   glue::Late live{"apps.subscribers.live"};            a host or sibling name, looked up at every
//   glue::Late record{"apps.audit.record:record"};       use, so the host and tests can replace it
//   glue::Late log{":log"};                              this module's own attribute `log`
//
// The rule: framework and standard-library symbols are Lazy; anything under `apps.`, this
// module's own names, and the few framework names that must be read at each call (the clock,
// the host name) are Late. A Late reads its name the way a function-level `from pkg.mod import
// Name` does, at every use: the module as sys.modules holds it now (imported when it is not
// there), then the attribute, so a replaced module and a patched attribute are both seen; this
// module's own names are read from the module itself. Both are declared at namespace scope at
// the top of a module file, are callable, have .attr() and .get(), and pass into Python calls as
// the objects they stand for.
// Where a module must import a name when it loads (a missing one then fails the import), call
// glue::load(a, b, ...) in its GLUE_MODULE body.

// Imports "pkg.mod:Attr.sub" (or "pkg.mod" for the module itself) and returns a new reference.
// The handles below are built on it; modules use the handles.
py::object resolve(const char* spec);

// An attribute name, made once as an interned str on first use and kept for good (leaked on
// purpose, like a Lazy's object). The interpreter's attribute and dictionary caches key on the
// name object: `obj.attr("x")` makes a new str at every read and misses them, `obj.attr(x)` with
// a Name passes the same interned str each time. For names read on a hot path:
//
//   const glue::Name objects{"objects"}, filter{"filter"};
//   model.attr(objects).attr(filter)(...)
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* ptr() const {
        if (!obj_) make();
        return obj_;
    }
    operator py::handle() const { return ptr(); }  // so obj.attr(name), dict[name] and calls take it
    const char* text() const { return text_; }

private:
    void make() const;
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// Constant-initialised, so a namespace-scope Lazy has no C++ guard: the GIL alone serialises first
// use. A function-local `static py::object` would take a guard that can deadlock against an import
// releasing the GIL, and its destructor would run after the interpreter is gone; neither happens
// here. The object is leaked on purpose.
class Lazy {
public:
    constexpr Lazy() = default;
    constexpr explicit Lazy(const char* spec) : spec_(spec) {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    py::handle handle() const;
    py::object get() const { return py::reinterpret_borrow<py::object>(handle()); }
    operator py::handle() const { return handle(); }  // so `{Base}` lists and handle params take it
    py::object attr(const char* name) const { return get().attr(name); }
    py::object attr(const Name& name) const { return get().attr(name); }
    template <class... A>
    py::object operator()(A&&... args) const {
        return handle()(std::forward<A>(args)...);
    }
    // Binds a spec-less handle to an object this module made (a module body runs once).
    void set(py::handle obj);
    void load() const { handle(); }

private:
    const char* spec_ = nullptr;
    mutable PyObject* obj_ = nullptr;
};

class Late {
public:
    constexpr explicit Late(const char* spec) : spec_(spec) {}
    Late(const Late&) = delete;
    Late& operator=(const Late&) = delete;

    // The object the name stands for now.
    py::object get() const;
    operator py::object() const { return get(); }
    py::object attr(const char* name) const { return get().attr(name); }
    py::object attr(const Name& name) const { return get().attr(name); }
    template <class... A>
    py::object operator()(A&&... args) const {
        return get()(std::forward<A>(args)...);
    }
    // Imports the module part now and checks that the name is there.
    void load() const { get(); }

private:
    void prepare() const;
    PyObject* module() const;
    const char* spec_;
    // The module's name, interned (null for this module's own names), and the module it named
    // when last imported: a reference kept so that sys.modules still holding the same object
    // is told by identity, without importing again.
    mutable PyObject* name_ = nullptr;
    mutable PyObject* module_ = nullptr;
    // The attribute path's parts as interned names, made on first use: each read is the
    // interpreter's own attribute lookup by a name object it has seen before.
    mutable PyObject** path_ = nullptr;
    mutable std::size_t parts_ = 0;
};

template <class... D>
void load(const D&... deps) {
    (deps.load(), ...);
}

// The names a module publishes for the host and tests to replace, in one table in GLUE_MODULE,
// each set as `from pkg.mod import Name` at the top of a Python module would set it (m.<name> =
// the object now, in order) and read back through a Late{":name"}.
//   glue::publish(m, {{"get_organization", "apps.accounts.permissions:get_organization"},
//                     {"audit", "apps.audit.record"}});
struct Published {
    const char* name;
    const char* spec;
};
void publish(py::module_& m, std::initializer_list<Published> names);

namespace detail {
void set_this_module(py::module_ m);
PyObject* this_module();
}  // namespace detail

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

// A new reference from the C API as an object; a null result is the error the call set.
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The UTF-8 bytes of a str and back, lone surrogates included (they pass through both ways
// unchanged), for handing Python text to src/core and its results back exactly.
std::string utf8(py::handle text);
py::str from_utf8(std::string_view bytes);
// str.encode("utf-8") of a str: a lone surrogate raises the interpreter's UnicodeEncodeError.
std::string utf8_strict(py::handle text);
// str(x) as UTF-8, lone surrogates kept: the text of any value as Python prints it (a str as it
// is), for handing to src/core.
std::string str_utf8(py::handle x);

// Numbers as Python reads them, with its errors.
// int(x): an int unchanged, a float truncated toward zero, a numeric text read.
inline py::int_ int_of(py::handle x) { return py::reinterpret_steal<py::int_>(steal(PyNumber_Long(x.ptr())).release()); }
// operator.index(x) as a Py_ssize_t (an int, a bool, anything with __index__); OverflowError
// beyond Py_ssize_t.
inline Py_ssize_t index_of(py::handle x) {
    py::object i = steal(PyNumber_Index(x.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}
// The value of an int (or anything with __index__) when it fits 64 bits; std::nullopt for a
// larger one, however large.
inline std::optional<long long> int64_of(py::handle x) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return n;
}

// `a, b = obj` for n names: the n items, with Python's own errors for a value that is not
// iterable or holds too many or too few.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// Python `a == b` and `a != b`: the rich comparison itself, with no identity shortcut. This is the
// one way to compare Python values here: py::object's `==` compares pointers, and its .equal()
// says true for `x is x` even where `x != x` (NaN), so neither is used.
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);

// getattr(obj, name, dflt): the attribute, or dflt when reading it raises AttributeError. Any
// other error from the attribute (a failing property, a database error) reaches the caller;
// py::getattr(obj, name, dflt) would swallow those too.
py::object getattr_or(py::handle obj, const char* name, py::handle dflt = py::none());
// The same by a Name, for attributes read on a hot path.
inline py::object getattr_or(py::handle obj, const Name& name, py::handle dflt = py::none()) {
    if (PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr())) return steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

// The path of a machine-local state file: the host setting `name` when the settings define it,
// else `fixed` (outside a configured project, too). A module reads it once, when it loads, for
// the constants that name such a file, so a checkout keeps its files apart from a server's.
py::object state_path(const char* name, py::handle fixed);

// Python's "%"-formatting: pct("Plan \"%s\" updated.", name) prints Decimal, None and bool the
// way Python does.
template <class... A>
py::str pct(const char* fmt, A&&... args) {
    return py::str(fmt).attr("__mod__")(py::make_tuple(std::forward<A>(args)...));
}

// Model.objects
inline py::object objects(py::handle model) { return model.attr("objects"); }

// The right side of `column__in=values` for values read from the database (already of the
// column's type, `field`): the same "(%s, %s, ...)" with the same parameters that the query layer
// writes for a list, without its preparing each value again. An empty list stays a list: the
// query layer then answers without asking the database.
py::object in_values(const py::list& values, py::handle field);

// A Python list of texts: list_of({"state", "data_used_mb"}), e.g. for update_fields.
py::list list_of(std::initializer_list<const char*> texts);

// obj.save(update_fields=[...]): writes only the named columns, so a concurrent change to the
// others (by another page or command) is never undone.
void save_fields(py::handle obj, std::initializer_list<const char*> fields);

// Python's `x[i]` for the common (ok, text)-pair and tuple reads: item(pair, 1).
inline py::object item(py::handle seq, Py_ssize_t i) {
    return py::reinterpret_borrow<py::object>(seq)[py::int_(i)];
}

// The (ok, message) pair the host's checks and tests answer with.
inline py::tuple ok_message(bool ok, py::handle message) { return py::make_tuple(py::bool_(ok), message); }

// A private temporary directory (tempfile.mkdtemp(), mode 0700) for the length of a scope,
// removed with everything in it however the scope ends (shutil.rmtree, errors ignored): for
// secrets handed to a child process through files.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    py::str path;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Raises an exception object made beforehand, as `raise e` does: for one that gets an attribute
// before it is raised (`e = GroupNotSet(text); e.group = name; raise e`).
[[noreturn]] inline void raise_instance(py::handle e) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// Raises an instance of any Python exception class: glue::raise(ValidationError, "msg",
// "code"_a = "x"). The exception passes through pybind11 untouched.
template <class Exc, class... A>
[[noreturn]] void raise(const Exc& cls, A&&... args) {
    raise_instance(cls(std::forward<A>(args)...));
}

// Makes module.Name an exception class derived from `base` (default Exception), with
// __module__ set to this module, and binds `ref` to it for raising and matching.
py::object exception(py::module_& m, const char* name, Lazy& ref, py::handle base = PyExc_Exception);

// `try: body() except ValueError as e: ...`: the body's result, or std::nullopt when it raised a
// ValueError (whose value goes to `*error` when given). Any other error passes on. For the many
// host helpers whose way of refusing input is a ValueError.
template <class F>
std::optional<py::object> unless_value_error(F&& body, py::object* error = nullptr) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            body();
            return py::object(py::none());
        } else {
            return py::object(body());
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        if (error) *error = e.value();
        return std::nullopt;
    }
}

namespace detail {
// The one mapping of C++ failures to Python errors. GLUE_MODULE registers it as the module's
// pybind11 translator (m.def, def_decorated, class methods), and the glue's own entry points
// (fast functions, a periodic command's turns, `with` showing a C++ failure to __exit__) call
// set_python_error(), so a failure is the same Python error wherever it comes out:
//   py::error_already_set                      the Python error it holds, as it was
//   py::value_error, py::type_error, ...       their own type (ValueError, TypeError, KeyError, ...)
//   std::invalid_argument, std::domain_error,
//   std::length_error, std::range_error        ValueError: a value the code cannot take
//   std::out_of_range                          IndexError
//   std::overflow_error                        OverflowError
//   std::bad_alloc                             MemoryError
//   any other std::exception (std::runtime_error, std::logic_error: a fault of the program or
//   of its surroundings, not of the caller's values)   RuntimeError
//   anything else                              RuntimeError "Caught an unknown exception!"
// Each takes the exception's what() as its text. Module code throws the pybind11 type of the
// Python error it means (py::value_error, py::key_error) or glue::raise()s a Python class.
void translate(std::exception_ptr failure) noexcept;
// translate() of the exception being handled: called inside a catch block.
void set_python_error() noexcept;
}  // namespace detail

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

    // Creates the class, sets module.Name (unless `publish` is false) and binds `ref`.
    py::object finish(Lazy* ref = nullptr, bool publish = true);

private:
    static std::string py_name(const char* name);
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

ClassBuilder make_class(py::module_& m, const char* name, std::initializer_list<py::handle> bases);

// super(cls, self)
py::object super(const Lazy& cls, py::handle self);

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

// A function made at run time from a C++ callable that holds one call's values, as an inner
// `def` closes over its caller's names: `glue::closure("run_check", [=] { ... })`. Its name is
// `name`; annotations name its parameters ("path"_a), so it can be called by keyword.
template <class Fn, class... Extra>
py::object closure(const char* name, Fn&& fn, const Extra&... extra) {
    return py::cpp_function(std::forward<Fn>(fn), py::name(name), extra...);
}

// ---------------------------------------------------------------------------------------------
// Django helpers used by many modules

// The first instant of a local calendar day, as an aware datetime: 00:00 of `day` in `tzinfo`
// (the current time zone when None). Where a clock change skips or repeats midnight, the offset
// in force before the change applies: zoneinfo's fold=0 gives it, and pytz is asked with
// is_dst=False for a skipped midnight and is_dst=True for a repeated one.
py::object local_midnight(py::handle day, py::handle tzinfo = py::none());

namespace messages {
void success(py::handle request, py::handle text);
void warning(py::handle request, py::handle text);
void error(py::handle request, py::handle text);
}  // namespace messages

// request.method == "POST"
bool is_post(py::handle request);

}  // namespace glue

// Lazy and Late pass into Python calls as the objects they stand for.
namespace pybind11::detail {
template <>
struct type_caster<glue::Lazy> {
    static constexpr auto name = const_name("object");
    static handle cast(const glue::Lazy& src, return_value_policy, handle) { return src.handle().inc_ref(); }
};
template <>
struct type_caster<glue::Late> {
    static constexpr auto name = const_name("object");
    static handle cast(const glue::Late& src, return_value_policy, handle) { return src.get().release(); }
};
}  // namespace pybind11::detail
