/*
 * Binds Python call arguments to C++ functions by a Python-style parameter list, and calls Python
 * objects from C++ through the vectorcall protocol. define() runs first for a function: Python
 * itself compiles the declaration, and the names, defaults and counts it yields fill the Signature
 * that bind() then reads. bind() fills one slot per parameter with borrowed references and raises
 * TypeErrors in CPython's words. current() and Attr::get() read the module's dict at each call, so
 * a name replaced on the module takes effect at once.
 */
#include <glue/fast.hpp>

#include <string>
#include <string_view>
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
    // The bound test is needed because a function that collects extra keywords can be given more
    // arguments than it has parameters. For f(a, b, c) called as f(1, b=2, c=3) the guesses are 1
    // and 2, and both hit.
    if (guess < sig.count && sig.names[guess] == key) return guess;
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        if (sig.names[i] == key) return i;
    // Equal strings need not be the same object: a key from a ** dict built at run time may not be
    // interned. The comparison can itself raise, which is the negative result.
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

// Runs after the keywords are bound, so `out` already shows which keyword-only parameters were
// given. For f(a, b=1) called with three positionals the text reads "takes from 1 to 2 positional
// arguments but 3 were given".
[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given, PyObject* const* out) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = sig.positional; i < sig.count; ++i)
        if (out[i]) ++kwonly_given;
    const bool defaults = sig.required < sig.positional;
    std::string takes = defaults ? "from " + std::to_string(sig.required) + " to " + std::to_string(sig.positional)
                                 : std::to_string(sig.positional);
    const bool plural = defaults || sig.positional != 1;
    std::string kwonly;
    // The longer wording appears only when keyword-only arguments came along: f(a, *, k) called as
    // f(1, 2, k=3) gives "takes 1 positional argument but 2 positional arguments (and 1
    // keyword-only argument) were given".
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(std::string(sig.name) + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + kwonly + (given == 1 && !kwonly_given ? " was" : " were") + " given");
}

glue::Lazy exec{"builtins:exec"};
glue::Lazy signature_of{"inspect:signature"};

}  // namespace

// The checks and their order are CPython's for a call of a Python function: keywords first
// (unknown, repeated), then too many positionals, then missing positionals, then missing
// keyword-only ones.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject* rest) {
    // Surplus positionals are left out of `out` here and reported only after the keywords, which
    // keeps the order of errors. The remaining slots must be nulled, since a null slot is what
    // marks a parameter as not given yet.
    const Py_ssize_t filled = nargs < sig.positional ? nargs : sig.positional;
    for (Py_ssize_t i = 0; i < filled; ++i) out[i] = args[i];
    for (Py_ssize_t i = filled; i < sig.count; ++i) out[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall the keyword values follow the positionals in the same array, in the
            // order of kwnames.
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
            // A filled slot means that a positional or an earlier keyword already gave this
            // parameter.
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.name, key);
                throw py::error_already_set();
            }
            out[idx] = value;
        }
    }
    if (nargs > sig.positional) too_many_positional(sig, nargs, out);
    std::vector<const char*> absent;
    // Slots below nargs are known to be filled, so the search starts there. With three required
    // parameters and one positional, slots 1 and 2 are checked, as keywords may have filled them.
    for (Py_ssize_t i = nargs; i < sig.required; ++i)
        if (!out[i]) absent.push_back(name_of(sig, i));
    if (!absent.empty()) missing(sig, absent, "positional");
    // Every positional from `required` on has a default, so only keyword-only parameters can end
    // up in `absent` here. The defaults are handed out borrowed; the Signature keeps them for
    // good.
    for (Py_ssize_t i = sig.required; i < sig.count; ++i) {
        if (out[i]) continue;
        if (sig.defaults[i])
            out[i] = sig.defaults[i];
        else
            absent.push_back(name_of(sig, i));
    }
    if (!absent.empty()) missing(sig, absent, "keyword-only");
}

// Fills `sig` and the name and doc of `method`, then creates the function and sets it on the
// module. `method` must already carry its C function and flags, and it must live as long as the
// function, which keeps a pointer to it. A declaration that does not fit the C++ function throws
// std::logic_error before `sig` is touched.
void define(py::module_& m, Signature& sig, PyMethodDef& method, const char* declaration, const char* doc,
            std::size_t arity, bool collects) {
    std::string_view decl(declaration);
    auto refuse = [&](const std::string& why) {
        throw std::logic_error("glue::fast::def(\"" + std::string(decl) + "\"): " + why);
    };
    const std::size_t open = decl.find('(');
    if (open == std::string_view::npos || decl.back() != ')') refuse("a declaration reads name(parameters)");
    // "f(a, b=1)" splits into the name "f" and the parameters "a, b=1".
    const std::string name(decl.substr(0, open)), params(decl.substr(open + 1, decl.size() - open - 2));

    // Python reads the parameter list as a def's, its defaults evaluated in a copy of the
    // module's namespace (so the module gains no names).
    py::dict made;
    py::object namespace_copy = py::reinterpret_steal<py::object>(PyDict_Copy(PyModule_GetDict(m.ptr())));
    if (!namespace_copy) throw py::error_already_set();
    exec("def " + name + "(" + params + "): pass", namespace_copy, made);
    // The def binds its name in `made`, the locals of the exec, so this is the new function even
    // when the module already has one of that name.
    py::object fn = made[py::str(name)];
    py::object code = fn.attr("__code__");
    const auto positional = code.attr("co_argcount").cast<Py_ssize_t>();
    const auto kw_only = code.attr("co_kwonlyargcount").cast<Py_ssize_t>();
    const auto flags = code.attr("co_flags").cast<int>();
    // bind() has a slot for each named parameter and a dict for extra keywords, but nowhere to put
    // extra positionals.
    if (code.attr("co_posonlyargcount").cast<int>() != 0 || (flags & CO_VARARGS))
        refuse("positional-only parameters and *args are not supported");
    // `arity` counts the named parameters only; a ** parameter is not in either count and is
    // matched through `collects`.
    if (static_cast<std::size_t>(positional + kw_only) != arity || ((flags & CO_VARKEYWORDS) != 0) != collects)
        refuse("the declaration and the C++ function's parameters differ");

    // co_varnames lists the positionals first, then the keyword-only names, and a ** name after
    // them, so the first `arity` entries are the slots in order.
    py::tuple varnames = code.attr("co_varnames");
    py::object pos_defaults = fn.attr("__defaults__"), kw_defaults = fn.attr("__kwdefaults__");
    const Py_ssize_t n_defaults = pos_defaults.is_none() ? 0 : py::len(pos_defaults);
    auto* names = new PyObject*[arity];  // kept for good, as the objects they hold
    auto* defaults = new PyObject*[arity];
    for (Py_ssize_t i = 0; i < positional + kw_only; ++i) {
        py::str pname = varnames[static_cast<std::size_t>(i)];
        names[i] = PyUnicode_InternFromString(pname.cast<std::string>().c_str());
        if (!names[i]) throw py::error_already_set();
        py::object dflt;
        // Defaults belong to the last positionals: with three positionals and two defaults,
        // parameter 1 takes default 0 and parameter 2 takes default 1.
        if (i < positional && i >= positional - n_defaults)
            dflt = pos_defaults[py::int_(i - (positional - n_defaults))];
        else if (i >= positional && !kw_defaults.is_none() && kw_defaults.contains(pname))
            dflt = kw_defaults[pname];
        // The reference is released into the array and never dropped. Null means that the
        // parameter has no default, which differs from a default of None.
        defaults[i] = dflt ? dflt.release().ptr() : nullptr;
    }
    // The "--" line after the signature is the form from which CPython reads __text_signature__,
    // so inspect and help() show the parameters; __doc__ then holds only `doc`.
    std::string text = name + py::str(signature_of(fn)).cast<std::string>() + "\n--\n\n" + doc;

    // The strings are allocated and never freed because `sig` and `method` hold bare pointers into
    // them.
    sig.name = (new std::string(name))->c_str();
    sig.interned = PyUnicode_InternFromString(sig.name);
    if (!sig.interned) throw py::error_already_set();
    sig.names = names;
    sig.defaults = defaults;
    sig.count = positional + kw_only;
    sig.positional = positional;
    sig.required = positional - n_defaults;
    sig.collects = collects;

    method.ml_name = sig.name;
    method.ml_doc = (new std::string(std::move(text)))->c_str();
    py::object module_name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(&method, m.ptr(), module_name.ptr());
    if (!function) throw py::error_already_set();
    sig.function = function;  // this reference is kept for good: replaced() compares with it
    // Borrowed: the function kept above holds the module, and the module holds its dict.
    sig.module_dict = PyModule_GetDict(m.ptr());
    m.attr(sig.name) = py::reinterpret_borrow<py::object>(function);
}

namespace {
py::object module_attr(PyObject* interned, const char* name) {
    // The dict gives a borrowed reference, and null without an error for an absent name, which
    // becomes a NameError here. The caller gets a reference of its own, so the object survives if
    // the name is rebound while it is in use.
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(glue::detail::this_module()), interned);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}
}  // namespace

py::object current(const Signature& sig) { return module_attr(sig.interned, sig.name); }


}  // namespace glue::fast::detail

namespace glue::fast {

// Takes an int or an object with __index__; a float raises TypeError. With max 255, 255 is
// returned while 256 and -1 raise ValueError. A value too large for long long sets `overflow` and
// is refused the same way.
unsigned long detail::checked_index(py::handle o, unsigned long max, const char* what) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || static_cast<unsigned long long>(v) > max)
        throw py::value_error(std::string(what) + " must be from 0 to " + std::to_string(max));
    return static_cast<unsigned long>(v);
}

py::object Attr::get() const { return detail::module_attr(name_.ptr(), name_.text()); }

namespace detail {
// `kwnames` is a tuple naming `values` in their order, or null when there are none. Only the
// positionals are counted in the call, because the callee takes the number of keyword values from
// `kwnames`.
py::object vectorcall(py::handle f, std::initializer_list<py::handle> positional, PyObject* kwnames,
                      std::initializer_list<py::handle> values) {
    if (positional.size() + values.size() > kMaxCallArgs)
        throw std::logic_error("glue::fast::call: more arguments than kMaxCallArgs");
    PyObject* args[1 + kMaxCallArgs];
    std::size_t n = 1;  // args[0] is the callee's to use (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (py::handle a : positional) args[n++] = a.ptr();
    for (py::handle v : values) args[n++] = v.ptr();
    return glue::steal(
        PyObject_Vectorcall(f.ptr(), args + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}
}  // namespace detail

py::object call_method(py::handle obj, const glue::Name& name, std::initializer_list<py::handle> positional) {
    // The object itself takes the first place, hence the extra one. That place is also the one the
    // offset flag lets the callee overwrite for a moment, so no spare slot is needed.
    if (positional.size() + 1 > detail::kMaxCallArgs)
        throw std::logic_error("glue::fast::call_method: more arguments than kMaxCallArgs");
    PyObject* args[detail::kMaxCallArgs];
    std::size_t n = 0;
    args[n++] = obj.ptr();
    for (py::handle a : positional) args[n++] = a.ptr();
    return glue::steal(PyObject_VectorcallMethod(name.ptr(), args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace glue::fast
