/*
 * Gives C++ extension modules the behaviour of Python code: name lookup, text and exception
 * conversion, class building and common Django calls. A Lazy resolves its object once and keeps
 * it, while a Late walks from the module again at each get() and so sees replaced attributes. The
 * module object is shared state that set_this_module() must set before a Late without a module
 * name is used. Python failures travel through C++ as error_already_set, and translate() turns a
 * C++ exception into a pending Python error.
 */
#include <glue/glue.hpp>

#include <algorithm>
#include <string_view>

using namespace pybind11::literals;

namespace glue {

namespace {
// This module's object. Each extension module links its own copy of the glue library (hidden
// visibility), so each has its own. Leaked on purpose.
PyObject* g_module = nullptr;

Lazy builtins_super{"builtins:super"};
Lazy prepare_class{"types:prepare_class"};
Lazy transaction_atomic{"django.db.transaction:atomic"};
Lazy msg_success{"django.contrib.messages:success"};
Lazy msg_warning{"django.contrib.messages:warning"};
Lazy msg_error{"django.contrib.messages:error"};
Lazy dt_combine{"datetime:datetime.combine"};
Lazy dt_time{"datetime:time"};
Lazy make_aware{"django.utils.timezone:make_aware"};
Lazy pytz_exceptions{"pytz.exceptions"};  // only where pytz is installed
Lazy mkdtemp{"tempfile:mkdtemp"};
Lazy rmtree{"shutil:rmtree"};
Lazy RawSQL{"django.db.models.expressions:RawSQL"};
}  // namespace

// "a.b:C.d" imports a.b, then reads C from it and d from C. Without a colon the module itself is
// the result.
py::object resolve(const char* spec) {
    std::string_view s(spec);
    auto colon = s.find(':');
    std::string mod(s.substr(0, colon));
    py::object obj = py::module_::import(mod.c_str());
    if (colon == std::string_view::npos) return obj;
    std::string_view rest = s.substr(colon + 1);
    while (!rest.empty()) {
        auto dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        obj = obj.attr(part.c_str());
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return obj;
}

// The result is borrowed from the Lazy. If resolving throws, obj_ stays null and the next use
// tries again. A Lazy without a spec has to be given its object through set() first.
py::handle Lazy::handle() const {
    if (!obj_) {
        if (!spec_) throw std::logic_error("glue::Lazy used before the class it names was built");
        obj_ = resolve(spec_).release().ptr();
    }
    return obj_;
}

void Lazy::set(py::handle obj) {
    if (obj_) return;  // a module body runs once per process
    obj_ = obj.inc_ref().ptr();
}

void Name::make() const {
    obj_ = PyUnicode_InternFromString(text_);
    if (!obj_) throw py::error_already_set();
}

// "a.b:C.d" gives the module name a.b and the path C, d. A spec that starts with a colon leaves
// name_ null, which module() reads as this module.
void Late::prepare() const {
    std::string_view s(spec_);
    auto colon = s.find(':');
    if (colon != 0) {
        name_ = PyUnicode_InternFromString(std::string(s.substr(0, colon)).c_str());  // kept for good
        if (!name_) throw py::error_already_set();
    }
    std::vector<PyObject*> names;
    if (colon != std::string_view::npos) {
        std::string_view rest = s.substr(colon + 1);
        while (!rest.empty()) {
            auto dot = rest.find('.');
            PyObject* n = PyUnicode_InternFromString(std::string(rest.substr(0, dot)).c_str());
            if (!n) throw py::error_already_set();
            names.push_back(n);
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
    }
    auto* path = new PyObject*[names.size() + 1];  // kept for good, as the names it holds
    std::copy(names.begin(), names.end(), path);
    parts_ = names.size();
    // Set last, because get() takes a non-null path_ as the sign that everything is prepared;
    // after a failure above, the next get() starts over.
    path_ = path;
}

// The module as sys.modules holds it now (borrowed: sys.modules or module_ keeps it). The same
// object as last time is taken as it is: it was a whole module then. Any other (the first use,
// a module replaced or removed, a None that blocks it) goes through the import system, as a
// function-level import does: it imports a module that is not there, waits for one that another
// thread is still importing, and raises what the import raises.
PyObject* Late::module() const {
    if (!name_) return detail::this_module();
    PyObject* modules = PyImport_GetModuleDict();
    // If sys.modules is not a plain dict, nothing is looked up here and the import system decides.
    PyObject* found = PyDict_CheckExact(modules) ? PyDict_GetItemWithError(modules, name_) : nullptr;
    if (found && found == module_) return found;
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    PyObject* imported = PyImport_Import(name_);
    if (!imported) throw py::error_already_set();
    // The macro stores the new module before it drops the old one, since dropping it can run
    // Python code that comes back here.
    Py_XSETREF(module_, imported);
    return imported;
}

py::object Late::get() const {
    if (!path_) prepare();
    PyObject* module = this->module();
    if (parts_ == 0) return py::reinterpret_borrow<py::object>(module);
    // Each step takes the next attribute before it drops its parent, which may be the only owner.
    // A failed lookup ends the loop with null and the Python error still set.
    PyObject* obj = PyObject_GetAttr(module, path_[0]);
    for (std::size_t i = 1; obj && i < parts_; ++i) {
        PyObject* next = PyObject_GetAttr(obj, path_[i]);
        Py_DECREF(obj);
        obj = next;
    }
    return steal(obj);
}

void publish(py::module_& m, std::initializer_list<Published> names) {
    for (const Published& n : names) m.attr(n.name) = resolve(n.spec);
}

namespace detail {
void set_this_module(py::module_ m) {
    // The first module set stays; later calls change nothing.
    if (!g_module) g_module = m.inc_ref().ptr();
}
PyObject* this_module() {
    if (!g_module) throw std::logic_error("glue: module object not set (use GLUE_MODULE)");
    return g_module;
}

// Returns what __exit__ returned, so the caller decides whether the exception was suppressed. An
// exception without a traceback is shown with None in its place.
py::object exit_with_current(py::handle exit, py::handle cm, const py::error_already_set& e) {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    return exit(cm, e.type(), e.value(), tb);
}

namespace {
// Sets `type` with `text`, chained to an error already pending (a C++ failure thrown while a
// Python error was set), as pybind11's own translator does.
void set_error(PyObject* type, const char* text) {
    if (PyErr_Occurred())
        py::raise_from(type, text);
    else
        PyErr_SetString(type, text);
}
}  // namespace

// The first matching handler wins, so std::exception has to come after the types derived from it.
// A Python exception is restored unchanged, and std::out_of_range, as vector::at throws it,
// becomes IndexError. Being noexcept, the function ends the process if anything escapes a handler.
void translate(std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::invalid_argument& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        set_error(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc& e) {
        set_error(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (...) {
        set_error(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

void set_python_error() noexcept { translate(std::current_exception()); }

// Called inside a catch(...) block: shows the C++ exception to __exit__ as the Python exception
// it becomes everywhere else, and tells whether __exit__ suppressed it.
bool exit_with_cpp_exception(py::handle exit, py::handle cm) {
    set_python_error();
    // The error must be off the interpreter before __exit__ runs, as Python code may not be called
    // with one pending.
    py::error_already_set pending;  // fetches (and clears) what was just set
    return truthy(exit(cm, pending.type(), pending.value(), py::none()));
}
}  // namespace detail

// --- Python semantics ------------------------------------------------------------------------

namespace {
// The comparison may return any object, so its truth is asked for afterwards. Unlike
// PyObject_RichCompareBool this has no shortcut for identical objects: a NaN is not equal to
// itself, as in Python's ==.
bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}
}  // namespace

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

py::object getattr_or(py::handle obj, const char* name, py::handle dflt) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError means that the value is absent; another failure inside a property goes
    // on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object state_path(const char* name, py::handle fixed) {
    py::object settings = py::module_::import("django.conf").attr("settings");
    // Settings not set up yet: a plain import of the module, outside a request or command (where
    // the framework has set them up before it imports any module of the project's).
    if (!truthy(settings.attr("configured"))) return py::reinterpret_borrow<py::object>(fixed);
    return getattr_or(settings, name, fixed);
}

std::string utf8(py::handle text) {
    // Lone surrogates are encoded instead of refused: U+D800 becomes the bytes ED A0 80, which
    // from_utf8() reads back.
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

// A lone surrogate raises UnicodeEncodeError here, for output that must be valid UTF-8.
std::string utf8_strict(py::handle text) {
    PyObject* b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

std::string str_utf8(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return utf8(x);
    return utf8(steal(PyObject_Str(x.ptr())));
}

py::str from_utf8(std::string_view s) {
    PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!u) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(u);
}

// Behaves as an assignment to n names does, with Python's messages. A TypeError from iter() is
// replaced by the unpacking one; other errors pass through.
std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    PyObject* raw = PyObject_GetIter(obj.ptr());
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::iterator it = py::reinterpret_steal<py::iterator>(raw);
    std::vector<py::object> items;
    for (; it != py::iterator::sentinel(); ++it) {
        // Checked before the item is stored, so at most n + 1 items are drawn and an endless
        // iterator still ends.
        if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

py::list list_of(std::initializer_list<const char*> texts) {
    py::list out;
    for (const char* t : texts) out.append(t);
    return out;
}

// Builds the right side of an `in` lookup as one raw expression: three values give "%s, %s, %s",
// with the list as its parameters, and RawSQL adds the parentheses. The values go to the database
// driver as they are, so they must already be in a form it accepts.
py::object in_values(const py::list& values, py::handle field) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // An empty list is returned as it is, since an empty pair of parentheses is no valid SQL;
    // Django itself answers an empty list with no rows.
    if (n == 0) return values;
    std::string sql;
    sql.reserve(static_cast<std::size_t>(n) * 4);
    for (Py_ssize_t i = 0; i < n; ++i) sql += i ? ", %s" : "%s";
    return RawSQL(sql, values, "output_field"_a = field);
}

WorkDir::WorkDir() : path(mkdtemp()) {}

// An exception that leaves a destructor ends the process. ignore_errors covers files that cannot
// be removed, and the catch covers the rest, such as a failed import of shutil.
WorkDir::~WorkDir() {
    try {
        rmtree(path, "ignore_errors"_a = true);
    } catch (...) {
    }
}

// Writes the named columns only, so a change that another process made to the row's other columns
// is not overwritten. A field that Django fills on save, such as an auto_now one, is written only
// if it is named too.
void save_fields(py::handle obj, std::initializer_list<const char*> fields) {
    obj.attr("save")("update_fields"_a = list_of(fields));
}

py::object exception(py::module_& m, const char* name, Lazy& ref, py::handle base) {
    // PyErr_NewException requires a dotted name and takes the class's __module__ from the part
    // before the last dot.
    std::string full = str(m.attr("__name__")) + "." + name;
    PyObject* cls = PyErr_NewException(full.c_str(), base.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = obj;
    ref.set(obj);
    return obj;
}

// Returns the block without entering it; the caller runs __enter__ and __exit__. A null name means
// the default database.
py::object atomic_block(const char* using_) {
    if (using_) return transaction_atomic("using"_a = using_);
    return transaction_atomic();
}

// --- classes ---------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::module_ m, std::string name, py::tuple bases)
    : module_(std::move(m)), name_(std::move(name)), bases_(std::move(bases)) {}

std::string ClassBuilder::py_name(const char* name) {
    std::string_view n(name);
    if (n == "__init__") return "init";
    if (n == "__setstate__") return "setstate";
    return std::string(n);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::inner(const char* name, py::dict ns, py::tuple bases) {
    py::dict body;
    // The entries are copied so that the caller's dict stays unchanged; the two names set next
    // replace entries of the same name. The qualified name joins both classes, as in
    // "Voucher.Meta".
    for (auto item : ns) body[item.first] = item.second;
    body["__module__"] = module_.attr("__name__");
    body["__qualname__"] = py::str(name_ + "." + name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    ns_[name] = type(name, bases, body);
    return *this;
}

// Follows the steps of a class statement: the metaclass is worked out from the bases, its
// namespace prepared and filled, and the metaclass called. __module__ has to be in place before
// that call, because Django's model metaclass reads it to find the app.
py::object ClassBuilder::finish(Lazy* ref, bool publish) {
    py::tuple prepared = prepare_class(name_, bases_);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    ns["__module__"] = module_.attr("__name__");
    ns["__qualname__"] = py::str(name_);
    // The entries are set one by one because a metaclass may prepare a mapping of its own, as
    // Enum's does to record the members. They come last, so one of them can replace the two names
    // above.
    for (auto item : ns_) ns[item.first] = item.second;
    py::object cls = meta(name_, bases_, ns, **py::dict(prepared[2]));
    if (publish) module_.attr(name_.c_str()) = cls;
    // Code that runs while the class is being made, such as __init_subclass__, cannot use this
    // Lazy yet unless it has a spec.
    if (ref) ref->set(cls);
    return cls;
}

ClassBuilder make_class(py::module_& m, const char* name, std::initializer_list<py::handle> bases) {
    py::tuple t(bases.size());
    size_t i = 0;
    for (auto b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
    return ClassBuilder(m, name, std::move(t));
}

// A C++ function has no __class__ cell, so both arguments are given. `cls` must be the class that
// defines the method, not the type of `self`, or a subclass instance would call the same method
// without end.
py::object super(const Lazy& cls, py::handle self) { return builtins_super(cls, self); }

// --- Django helpers ----------------------------------------------------------------------------

namespace messages {
void success(py::handle request, py::handle text) { msg_success(request, text); }
void warning(py::handle request, py::handle text) { msg_warning(request, text); }
void error(py::handle request, py::handle text) { msg_error(request, text); }
}  // namespace messages

// The start of `day` as an aware datetime, in `tzinfo` or, when that is None, in the current zone.
// Midnight itself can be skipped or repeated by a clock change, which pytz reports as an error;
// the second attempt then settles it.
py::object local_midnight(py::handle day, py::handle tzinfo) {
    py::object naive = dt_combine(day, dt_time());
    // The zone argument is passed only when given, as make_aware's own default is the current zone.
    auto aware = [&](py::handle is_dst) {
        py::dict kwargs;
        if (!tzinfo.is_none()) kwargs["timezone"] = tzinfo;
        // Passed on the second attempt only, because make_aware in newer Django has no such
        // parameter.
        if (!is_dst.is_none()) kwargs["is_dst"] = is_dst;
        return make_aware(naive, **kwargs);
    };
    try {
        return aware(py::none());
    } catch (py::error_already_set& e) {
        py::object errors = py::none();
        // If pytz cannot be imported, `errors` stays None and the first failure is thrown again
        // below.
        try {
            errors = pytz_exceptions.get();
        } catch (py::error_already_set&) {
        }
        if (!errors.is_none()) {
            // When clocks jump from 00:00 to 01:00, midnight with the standard offset is the very
            // moment of the jump, where the day begins.
            if (e.matches(errors.attr("NonExistentTimeError"))) return aware(py::bool_(false));
            // When clocks go back from 01:00 to 00:00, midnight comes twice; summer time picks the
            // earlier one, so the day keeps its full 25 hours.
            if (e.matches(errors.attr("AmbiguousTimeError"))) return aware(py::bool_(true));
        }
        throw;
    }
}

// Django holds the method in upper case, so one exact comparison is enough.
bool is_post(py::handle request) { return eq(request.attr("method"), py::str("POST")); }

}  // namespace glue
