#include <glue/glue.hpp>

#include <string_view>

namespace glue {

namespace {
// This module's object. Each extension module links its own copy of the glue library (hidden
// visibility), so each has its own. Leaked on purpose.
PyObject* g_module = nullptr;

Lazy import_module{"importlib:import_module"};
Lazy builtins_super{"builtins:super"};
Lazy prepare_class{"types:prepare_class"};
Lazy transaction_atomic{"django.db.transaction:atomic"};
Lazy msg_success{"django.contrib.messages:success"};
Lazy msg_warning{"django.contrib.messages:warning"};
Lazy msg_error{"django.contrib.messages:error"};
Lazy dt_datetime{"datetime:datetime"};
Lazy dt_timedelta{"datetime:timedelta"};
Lazy dt_utc{"datetime:timezone.utc"};
Lazy make_trampoline_src{"builtins:exec"};
}  // namespace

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

namespace detail {
void set_this_module(py::module_ m) {
    if (!g_module) g_module = m.inc_ref().ptr();
}
PyObject* this_module() {
    if (!g_module) throw std::logic_error("glue: module object not set (use GLUE_MODULE)");
    return g_module;
}

py::object exit_with_current(py::handle exit, py::handle cm, const py::error_already_set& e) {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    return exit(cm, e.type(), e.value(), tb);
}

// Called inside a catch(...) block: shows the C++ exception to __exit__ as the Python exception
// pybind11 would translate it to, and tells whether __exit__ suppressed it.
bool exit_with_cpp_exception(py::handle exit, py::handle cm) {
    try {
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    py::error_already_set pending;  // fetches (and clears) what was just set
    return truthy(exit(cm, pending.type(), pending.value(), py::none()));
}
}  // namespace detail

std::string module_name() { return str(this_module().attr("__name__")); }

// --- Python semantics ------------------------------------------------------------------------

namespace {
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
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object exception(py::module_& m, const char* name, ClassRef& ref, py::handle base) {
    std::string full = str(m.attr("__name__")) + "." + name;
    PyObject* cls = PyErr_NewException(full.c_str(), base.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = obj;
    ref.set(obj);
    return obj;
}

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
    for (auto item : ns) body[item.first] = item.second;
    body["__module__"] = module_.attr("__name__");
    body["__qualname__"] = py::str(name_ + "." + name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    ns_[name] = type(name, bases, body);
    return *this;
}

py::object ClassBuilder::finish(ClassRef* ref, bool publish) {
    py::tuple prepared = prepare_class(name_, bases_);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    ns["__module__"] = module_.attr("__name__");
    ns["__qualname__"] = py::str(name_);
    for (auto item : ns_) ns[item.first] = item.second;
    py::object cls = meta(name_, bases_, ns, **py::dict(prepared[2]));
    if (publish) module_.attr(name_.c_str()) = cls;
    if (ref) ref->set(cls);
    return cls;
}

ClassBuilder make_class(py::module_& m, const char* name, std::initializer_list<py::handle> bases) {
    py::tuple t(bases.size());
    size_t i = 0;
    for (auto b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
    return ClassBuilder(m, name, std::move(t));
}

py::object super(const ClassRef& cls, py::handle self) { return builtins_super(cls, self); }

// --- functions -------------------------------------------------------------------------------

namespace {
// Builds the forwarding function in Python itself, so its signature and attributes are a real
// function's. The parameter list is parsed once by Python, which also gives the call's shape.
const char* kTrampolineSource = R"PY(
def _glue_make(name, params, impl, module):
    import inspect
    probe_ns = {}
    exec("def _probe(%s): pass" % params, probe_ns)
    parts = []
    for p in inspect.signature(probe_ns["_probe"]).parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            parts.append(p.name)
        elif p.kind == p.VAR_POSITIONAL:
            parts.append("*" + p.name)
        elif p.kind == p.KEYWORD_ONLY:
            parts.append(p.name)  # the C++ side takes its parameters in order
        else:
            parts.append("**" + p.name)
    ns = {"_glue_impl": impl}
    exec("def %s(%s):\n    return _glue_impl(%s)\n" % (name, params, ", ".join(parts)), ns)
    fn = ns[name]
    fn.__module__ = module
    fn.__qualname__ = name
    return fn
)PY";
}  // namespace

py::object trampoline(py::module_& m, const char* name, const char* params, py::object impl) {
    py::dict ns;
    make_trampoline_src(kTrampolineSource, ns);
    py::object fn = ns["_glue_make"](name, params, impl, m.attr("__name__"));
    m.attr(name) = fn;
    return fn;
}

// --- Django helpers ----------------------------------------------------------------------------

namespace messages {
void success(py::handle request, py::handle text) { msg_success(request, text); }
void warning(py::handle request, py::handle text) { msg_warning(request, text); }
void error(py::handle request, py::handle text) { msg_error(request, text); }
}  // namespace messages

bool is_post(py::handle request) { return eq(request.attr("method"), py::str("POST")); }

// --- time ------------------------------------------------------------------------------------

std::int64_t to_epoch_us(py::handle dt) {
    if (dt.attr("utcoffset")().is_none()) throw py::value_error("a time-zone aware datetime is required");
    py::object epoch = dt_datetime(1970, 1, 1, "tzinfo"_a = dt_utc);
    py::object delta = dt.attr("__sub__")(epoch);
    std::int64_t days = delta.attr("days").cast<std::int64_t>();
    std::int64_t secs = delta.attr("seconds").cast<std::int64_t>();
    std::int64_t us = delta.attr("microseconds").cast<std::int64_t>();
    return (days * 86400 + secs) * 1000000 + us;
}

py::object from_epoch_us(std::int64_t us) {
    py::object epoch = dt_datetime(1970, 1, 1, "tzinfo"_a = dt_utc);
    return epoch.attr("__add__")(dt_timedelta("microseconds"_a = us));
}

}  // namespace glue
