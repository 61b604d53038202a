#include <glue/fast.hpp>

#include <string>
#include <vector>

namespace glue::fast::detail {

namespace {

[[noreturn]] void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

const char* name_of(const Signature& sig, Py_ssize_t i) { return PyUnicode_AsUTF8(sig.names[i]); }

// The parameter a keyword names, or -1. Callers mostly pass keywords in the parameters' order
// right after the positionals, so that slot is tried first; then the interned names by pointer,
// as CPython does, and last by value.
Py_ssize_t find(const Signature& sig, PyObject* key, Py_ssize_t guess) {
    if (guess < sig.count && sig.names[guess] == key) return guess;
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        if (sig.names[i] == key) return i;
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        int eq = PyObject_RichCompareBool(key, sig.names[i], Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return i;
    }
    return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing names.
std::string listed(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

[[noreturn]] void missing(const Signature& sig, const std::vector<const char*>& names, const char* kind) {
    type_error(std::string(sig.name) + "() missing " + std::to_string(names.size()) + " required " + kind +
               " argument" + (names.size() == 1 ? "" : "s") + ": " + listed(names));
}

[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given, PyObject* const* out) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = sig.positional; i < sig.count; ++i)
        if (out[i]) ++kwonly_given;
    const bool defaults = sig.required < sig.positional;
    std::string takes = defaults ? "from " + std::to_string(sig.required) + " to " + std::to_string(sig.positional)
                                 : std::to_string(sig.positional);
    const bool plural = defaults || sig.positional != 1;
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(std::string(sig.name) + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + kwonly + (given == 1 && !kwonly_given ? " was" : " were") + " given");
}

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

}  // namespace

// The checks and their order are CPython's for a call of a Python function: keywords first
// (unknown, repeated), then too many positionals, then missing positionals, then missing
// keyword-only ones.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject* rest) {
    const Py_ssize_t filled = nargs < sig.positional ? nargs : sig.positional;
    for (Py_ssize_t i = 0; i < filled; ++i) out[i] = args[i];
    for (Py_ssize_t i = filled; i < sig.count; ++i) out[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            Py_ssize_t idx = find(sig, key, nargs + k);
            if (idx < 0) {
                if (!rest) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
                    throw py::error_already_set();
                }
                if (PyDict_SetItem(rest, key, value) < 0) throw py::error_already_set();
                continue;
            }
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.name, key);
                throw py::error_already_set();
            }
            out[idx] = value;
        }
    }
    if (nargs > sig.positional) too_many_positional(sig, nargs, out);
    std::vector<const char*> absent;
    for (Py_ssize_t i = nargs; i < sig.required; ++i)
        if (!out[i]) absent.push_back(name_of(sig, i));
    if (!absent.empty()) missing(sig, absent, "positional");
    for (Py_ssize_t i = sig.required; i < sig.count; ++i) {
        if (out[i]) continue;
        if (sig.defaults[i])
            out[i] = sig.defaults[i];
        else
            absent.push_back(name_of(sig, i));
    }
    if (!absent.empty()) missing(sig, absent, "keyword-only");
}

void define(py::module_& m, Signature& sig, PyMethodDef& method, const char* name, std::initializer_list<Param> params,
            const char* doc, std::size_t arity, bool collects) {
    auto refuse = [&](const char* why) { throw std::logic_error(std::string("glue::fast::def ") + name + ": " + why); };
    std::vector<PyObject*> names, defaults;
    Py_ssize_t positional = 0, required = 0;
    bool kw_only = false, kwargs = false, any_default = false;
    std::string text = std::string(name) + "(";
    for (const Param& p : params) {
        if (kwargs) refuse("**kwargs must come last");
        if (&p != params.begin()) text += ", ";
        if (p.kind == Param::Kind::kw_only) {
            if (kw_only) refuse("two keyword-only marks");
            kw_only = true;
            text += "*";
            continue;
        }
        if (p.kind == Param::Kind::kwargs) {
            kwargs = true;
            text += std::string("**") + p.name;
            continue;
        }
        PyObject* interned = PyUnicode_InternFromString(p.name);
        if (!interned) throw py::error_already_set();
        names.push_back(interned);
        defaults.push_back(p.dflt ? p.dflt.inc_ref().ptr() : nullptr);
        text += p.name;
        if (p.dflt) text += "=" + repr_of(p.dflt);
        if (kw_only) continue;
        ++positional;
        if (p.dflt)
            any_default = true;
        else if (any_default)
            refuse("a parameter without a default follows one with a default");
        else
            ++required;
    }
    if (kw_only && static_cast<std::size_t>(positional) == names.size()) refuse("nothing follows the keyword-only mark");
    if (names.size() != arity || kwargs != collects)
        refuse("the declaration and the C++ function's parameters differ");
    text += ")\n--\n\n";
    text += doc;

    sig.name = name;
    sig.interned = PyUnicode_InternFromString(name);
    if (!sig.interned) throw py::error_already_set();
    sig.names = (new std::vector<PyObject*>(std::move(names)))->data();  // leaked, as the objects are
    sig.defaults = (new std::vector<PyObject*>(std::move(defaults)))->data();
    sig.count = static_cast<Py_ssize_t>(arity);
    sig.positional = positional;
    sig.required = required;
    sig.collects = collects;

    method.ml_name = name;
    method.ml_doc = (new std::string(std::move(text)))->c_str();
    py::object module_name = m.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&method, m.ptr(), module_name.ptr());
    if (!fn) throw py::error_already_set();
    sig.function = fn;  // this reference is kept for good: replaced() compares with it
    m.attr(name) = py::reinterpret_borrow<py::object>(fn);
}

py::object current(const Signature& sig) {
    PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(glue::detail::this_module()), sig.interned);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", sig.name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

bool replaced(const Signature& sig) {
    PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(glue::detail::this_module()), sig.interned);
    if (!fn && PyErr_Occurred()) throw py::error_already_set();
    return fn != sig.function;
}

}  // namespace glue::fast::detail
