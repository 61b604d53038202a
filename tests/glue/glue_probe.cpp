// Test-only module: small uses of each glue helper whose failure modes are silent elsewhere
// (a transaction left open, a method that does not bind self, a class in the wrong module).
#include <glue/fast.hpp>
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/periodic.hpp>
#include <glue/text.hpp>

namespace {
using namespace pybind11::literals;

// `Lazy` entries here name a class as "module:class". `NameForm` and `ProbeError` carry no path
// because they are made by this module: the module block hands both to the glue when it loads, so
// no function that uses them may run earlier.
glue::Lazy Form{"django.forms:Form"};
glue::Lazy CharField{"django.forms:CharField"};
glue::Lazy ValidationError{"django.core.exceptions:ValidationError"};
glue::Lazy NameForm;
glue::Lazy ProbeError;
glue::Late patched_target{"tests.glue.patchme:target"};
// With nothing before the colon there is no module named; `_helper` is the function the module
// block puts on this same module.
glue::Late own_helper{":_helper"};
glue::Late patchme_module{"tests.glue.patchme"};

// `prefix_text` has to be popped before the keywords are forwarded, because Django's form
// constructor raises TypeError on a keyword it does not know. Without the argument the prefix is
// "", and `name_clean_name` then returns the name unchanged.
py::object name_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object prefix = kwargs.attr("pop")("prefix_text", "");
    glue::super(NameForm, self).attr("__init__")(*args, **kwargs);
    self.attr("prefix_text") = prefix;
    return py::none();
}

// Django calls this after the field's own cleaning has filled `cleaned_data`, and stores what it
// returns as the new value. The limit of 10 characters has been checked by then, so it covers the
// typed name only: prefix "Dr " with "Ada" gives "Dr Ada", and a ten-character name comes out
// longer than 10.
py::object name_clean_name(py::object self) {
    py::object name = self.attr("cleaned_data")["name"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "`a" is refused, "a`" passes.
    if (glue::str(name).rfind("`", 0) == 0) glue::raise(ValidationError, "No back-quotes.", "code"_a = "quote");
    return py::object(self.attr("prefix_text")) + name;
}

// Runs `writes()` inside transaction.atomic(), then fails the way `how` says.
void atomic_then(py::object writes, const std::string& how) {
    // The writes come first, so each failure leaves the block with changes already made. Any other
    // `how` falls through and the block ends normally.
    glue::atomic([&] {
        writes();
        if (how == "value_error") throw py::value_error("planted");
        if (how == "runtime_error") throw std::runtime_error("planted");
        if (how == "python") glue::raise(ProbeError, "planted");
    });
}

// with cm: returns what the body returned, or None when __exit__ suppressed the error.
py::object with_body(py::object cm, py::object body) {
    return glue::with(cm, [&](py::object entered) { return body(entered); });
}

// Fast-call functions: their results show what each parameter was bound to.
py::object fast_mix(py::handle a, py::handle b, py::handle c, py::handle d, py::handle e, py::handle f, py::dict rest) {
    return py::make_tuple(a, b, c, d, e, f, rest);
}
py::object fast_pos(py::handle a, py::handle b) { return py::make_tuple(a, b); }
// The parameter is a borrowed handle while the result is an owned reference, so one must be added
// here; stealing it would release a reference the caller still holds.
py::object fast_one(py::handle x) { return py::reinterpret_borrow<py::object>(x); }
py::object fast_none() { return py::str("none"); }
py::object fast_kw(py::handle a, py::handle key) { return py::make_tuple(a, key); }
py::object fast_rest(py::dict rest) { return rest; }
py::object fast_req(py::handle a, py::handle b, py::handle c, py::handle d, py::handle e, py::handle f) {
    return py::make_tuple(a, b, c, d, e, f);
}
py::object fast_loaded(py::handle x) { return py::reinterpret_borrow<py::object>(x); }

// Fails the way `how` names: every kind of C++ failure the glue maps to a Python error, each
// with the text "planted"; "nothing" returns.
void fail(const std::string& how) {
    if (how == "python") glue::raise(ProbeError, "planted");
    if (how == "value_error") throw py::value_error("planted");
    if (how == "type_error") throw py::type_error("planted");
    if (how == "key_error") throw py::key_error("planted");
    if (how == "import_error") throw py::import_error("planted");
    if (how == "invalid_argument") throw std::invalid_argument("planted");
    if (how == "domain_error") throw std::domain_error("planted");
    if (how == "length_error") throw std::length_error("planted");
    if (how == "range_error") throw std::range_error("planted");
    if (how == "out_of_range") throw std::out_of_range("planted");
    if (how == "overflow_error") throw std::overflow_error("planted");
    // This exception takes no message, so its text is the standard library's and not "planted".
    if (how == "bad_alloc") throw std::bad_alloc();
    if (how == "runtime_error") throw std::runtime_error("planted");
    if (how == "logic_error") throw std::logic_error("planted");
    // An int is not a std::exception, so handlers for that type miss it and it has no what() to
    // read.
    if (how == "other") throw 42;
    // An unknown name fails too, so a misspelt kind in a test cannot pass for the case where
    // nothing is thrown.
    if (how != "nothing") throw std::logic_error("no such failure: " + how);
}

py::object fast_raise(py::handle how) {
    fail(glue::str(how));
    return py::none();
}

// The same failures through the other entry points: a plain m.def function, a periodic
// command's turn, and the body of a `with`.
void fail_plain(const std::string& how) { fail(how); }

const glue::PeriodicJob kProbeJob{"glue_probe", "Probe run"};
void fail_in_turn(py::object self, py::object organizations, py::object log, const std::string& how) {
    // The body returns 1 only for "nothing"; for other kinds it throws before it has a result. If
    // the exception leaves `run_periodic`, `end_periodic` is not reached.
    glue::PeriodicRun run = glue::run_periodic(self, kProbeJob, organizations, log, [&](py::object) -> long {
        fail(how);
        return 1;
    });
    glue::end_periodic(self, kProbeJob, run);
}

void fail_in_with(py::object cm, const std::string& how) {
    // This body takes no argument, unlike the one in `with_body`, so both forms of body get used.
    glue::with(cm, [&] { fail(how); });
}

// Declares fast_pair(a, b) on a scratch module by `declaration`, for the checks made at load.
py::object fast_pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }
py::object declare_pair(py::object scratch, const char* declaration) {
    // The cast adds a reference but checks no type: `scratch` must really be a module.
    py::module_ m = py::reinterpret_borrow<py::module_>(scratch);
    return glue::fast::def<&fast_pair>(m, declaration, "");
}

// The module's LOADED as it stands now.
glue::fast::Attr loaded_now{"LOADED"};
py::object fast_constant() { return loaded_now.get(); }

// Calls fast_one through the module: directly while it is the function defined here.
py::object fast_sibling(py::handle x) {
    // The first item of the tuple tells which route was taken, since both routes can return the
    // same value.
    if (glue::fast::replaced<&fast_one>()) return py::make_tuple("replaced", glue::fast::current<&fast_one>()(x));
    return py::make_tuple("direct", fast_one(x));
}

py::object call_late(py::object x) { return patched_target(x); }
py::object call_here(py::object x) { return own_helper(x); }

// A dotted attribute path read at each use; attributes and methods by interned names.
glue::Late patched_nested{"tests.glue.patchme:Holder.value"};
const glue::Name value_name{"value"}, append_name{"append"};
const glue::fast::Keywords kKeyOther{"key", "other"};

py::object fast_outward(py::handle f, py::handle a, py::handle key, py::handle other) {
    // Names and values pair up by position, so the values must keep the order of `kKeyOther`:
    // fast_outward(f, 1, 2, 3) calls f(1, key=2, other=3).
    return glue::fast::call(f, {a}, kKeyOther, {key, other});
}
py::object fast_positional(py::handle f, py::handle a, py::handle b) { return glue::fast::call(f, {a, b}); }
py::object fast_method(py::handle obj, py::handle x) { return glue::fast::call_method(obj, append_name, {x}); }
py::object fast_value(py::handle obj) { return glue::fast::attr(obj, value_name); }
py::object fast_decorated(py::handle x) { return py::reinterpret_borrow<py::object>(x); }
py::object fast_decorated_sibling(py::handle x) {
    // The direct call below runs the bare C++ function and so bypasses the decorator given at
    // registration; this branch goes through the callable the module holds now.
    if (glue::fast::replaced<&fast_decorated>()) return glue::fast::current<&fast_decorated>()(x);
    return fast_decorated(x);
}
}  // namespace

GLUE_MODULE(m) {
    glue::exception(m, "ProbeError", ProbeError);
    // Django's form metaclass collects fields while the class is being created, so `name` must be
    // added before `finish`. The method must be called `clean_` plus the field's name, or Django
    // will not call it. Building the field here also means that loading this module imports
    // django.forms.
    glue::make_class(m, "NameForm", {Form})
        .attr("name", CharField("max_length"_a = 10))
        .def("__init__", &name_init)
        .def("clean_name", &name_clean_name)
        .finish(&NameForm);
    m.def("atomic_then", &atomic_then, "writes"_a, "how"_a);
    m.def("fail_plain", &fail_plain, "how"_a);
    m.def("fail_in_turn", &fail_in_turn, "self"_a, "organizations"_a, "log"_a, "how"_a);
    m.def("fail_in_with", &fail_in_with, "cm"_a, "how"_a);
    m.def("with_body", &with_body, "cm"_a, "body"_a);
    m.def("call_late", &call_late);
    m.def("call_here", &call_here);
    m.def("late_module", [] { return patchme_module.get(); });
    m.def("_helper", [](py::object x) { return x; });
    m.def("getattr_or", [](py::object obj, const char* name, py::object dflt) { return glue::getattr_or(obj, name, dflt); });
    m.def("eq", [](py::object a, py::object b) { return glue::eq(a, b); });
    m.def("ne", [](py::object a, py::object b) { return glue::ne(a, b); });
    m.def("is_post", [](py::object request) { return glue::is_post(request); });
    m.def("pct", [](py::object fmt_args) { return glue::pct("%s|%d|%s", fmt_args[py::int_(0)], fmt_args[py::int_(1)], fmt_args[py::int_(2)]); });
    // For example, fast_mix(1, 2, e=5, z=9) shows (1, 2, 3, None, 5, 6, {"z": 9}).
    glue::fast::def<&fast_mix>(m, "fast_mix(a, b, c=3, d=None, *, e, f=6, **rest)", "Every kind of parameter.");
    glue::fast::def<&fast_pos>(m, "fast_pos(a, b=2)", "");
    glue::fast::def<&fast_one>(m, "fast_one(x)", "");
    glue::fast::def<&fast_none>(m, "fast_none()", "");
    glue::fast::def<&fast_kw>(m, "fast_kw(a, *, key)", "");
    glue::fast::def<&fast_rest>(m, "fast_rest(**rest)", "");
    glue::fast::def<&fast_req>(m, "fast_req(a, b, c, *, d, e, f)", "");
    glue::fast::def<&fast_raise>(m, "fast_raise(how)", "");
    glue::fast::def<&fast_sibling>(m, "fast_sibling(x)", "");
    m.def("declare_pair", &declare_pair);
    glue::fast::def<&fast_constant>(m, "fast_constant()", "");
    // The declaration of `fast_loaded` names this attribute as a default, so it is set first.
    // `fast_constant` can be declared earlier because it reads the value only when called.
    m.attr("LOADED") = 1.5;
    glue::fast::def<&fast_loaded>(m, "fast_loaded(x=LOADED)", "");
    m.def("call_nested", [] { return patched_nested.get(); });
    m.def("value_of", [](py::object obj) { return obj.attr(value_name); });
    m.def("value_name", [] { return py::reinterpret_borrow<py::object>(value_name); });
    glue::fast::def<&fast_outward>(m, "fast_outward(f, a, key, other)", "");
    glue::fast::def<&fast_positional>(m, "fast_positional(f, a, b)", "");
    glue::fast::def<&fast_method>(m, "fast_method(obj, x)", "");
    glue::fast::def<&fast_value>(m, "fast_value(obj)", "");
    // The decorator is fetched while this module is still loading, so tests.glue.patchme must be
    // importable without needing names from here.
    glue::fast::def<&fast_decorated>(m, "fast_decorated(x)", "Returns x.", {py::module_::import("tests.glue.patchme").attr("traced")});
    glue::fast::def<&fast_decorated_sibling>(m, "fast_decorated_sibling(x)", "");
    // Returned as bytes because pybind11 would decode a std::string back to str and hide the
    // encoding.
    m.def("str_utf8", [](py::object x) { return py::bytes(glue::str_utf8(x)); });
    m.def("int64_of", [](py::object x) -> py::object {
        std::optional<long long> n = glue::int64_of(x);
        // This tests whether there is a value, not what it is: 0 comes back as 0, and None means
        // no result.
        return n ? py::object(py::int_(*n)) : py::object(py::none());
    });
    m.def("index_of", [](py::object x) { return glue::index_of(x); });
    m.def("int_of", [](py::object x) { return glue::int_of(x); });
    m.def("ok_message", [](bool ok, py::object message) { return glue::ok_message(ok, message); });
    m.def("in_work_dir", [](py::object body) {
        glue::WorkDir dir;
        body(dir.path);
        // The path is copied out before `dir` is destroyed, so the caller gets it after the
        // destructor has run and can look at what is left there.
        return dir.path;
    });
    m.def("word_chars", [](py::object text) {
        core::text::Text kept;
        for (char32_t c : glue::code_points(text))
            if (glue::word_char(c)) kept.push_back(c);
        return glue::to_str(kept);
    });
    // lru_cache(None) returns a decorator with an unbounded cache: a repeated argument is answered
    // without calling the lambda, and an unhashable one raises TypeError.
    glue::def_decorated(m, "decorated", {py::module_::import("functools").attr("lru_cache")(py::none())},
                        [](py::object x) { return x; }, "x"_a);
}
