// IPv6 prefix rules: canonical text, overlap tests and delegation-pool arithmetic.
//
// The arithmetic is 128-bit integer code (src/core/ipv6). Texts are read by that code's reader,
// which follows the platform's `ipaddress` rules; whatever it refuses or leaves open is read again
// by `ipaddress` itself, so refusals carry the platform's own explanation and the rare written
// forms that the fast reader does not handle (IPv4 tails, zone indexes) still read as the
// platform reads them. The module is pure: no state, no records.
#include <glue/glue.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipv6/prefix.hpp"

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace ip = core::ipv6;

// This module's own functions, looked up at each call so a replaced one is seen.
glue::Late normalise{":normalise_cidr"};
glue::Late own_pool_bounds{":_pool_bounds"};
glue::Lazy IPv6Network{"ipaddress:IPv6Network"};
glue::Lazy builtin_int{"builtins:int"};
glue::Lazy builtin_round{"builtins:round"};

constexpr const char* kNeedsLength = "an IPv6 prefix needs a length, e.g. 2001:db8::/56";
constexpr const char* kNeedsBase = "a pool needs a base prefix";

// The UTF-8 bytes of a str (a view into the object, valid while it lives).
std::string_view utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// What str.strip() removes from an ASCII text.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// str.strip() of a str: done in place for ASCII text, by Python for the rest (Unicode spaces).
py::str stripped(py::handle s) {
    if (!PyUnicode_IS_ASCII(s.ptr())) return s.attr("strip")();
    std::string_view v = utf8(s);
    std::size_t b = 0, e = v.size();
    while (b < e && ascii_space(v[b])) ++b;
    while (e > b && ascii_space(v[e - 1])) --e;
    if (b == 0 && e == v.size() && PyUnicode_CheckExact(s.ptr())) return py::reinterpret_borrow<py::str>(s);
    return py::str(v.data() + b, e - b);
}

// "Text of a value": the text unchanged or any other value as str() writes it, stripped.
py::str text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return stripped(value);
    return stripped(py::str(value));
}

py::str canonical(const ip::Network& n) {
    char buf[ip::kMaxText];
    return py::str(buf, ip::format(n, buf));
}

// Reads `text` strictly (host bits refused) or leniently (host bits cleared). Returns false when
// the platform refuses it; then, if `error` is given, it holds the platform's ValueError.
bool read(const py::str& text, bool strict, ip::Network& out, py::object* error = nullptr) {
    ip::Reading r = ip::read(utf8(text));
    if (r.outcome == ip::Outcome::ok) {
        if (!(strict && r.network.host_bits_set())) {
            out = r.network.cleared();
            return true;
        }
        // The platform's words for this refusal: its own text of the network as written.
        if (error) *error = py::str(ip::format(r.network) + " has host bits set");
        return false;
    }
    // Refused or unusual: the platform decides, and words the refusal. Called through the C API
    // so that a refusal costs no C++ exception.
    py::tuple args = py::make_tuple(text);
    py::dict kwargs("strict"_a = strict);
    PyObject* result = PyObject_Call(IPv6Network.handle().ptr(), args.ptr(), kwargs.ptr());
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (error) *error = py::reinterpret_steal<py::object>(value);
        else Py_XDECREF(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return false;
    }
    py::object n = py::reinterpret_steal<py::object>(result);
    py::bytes packed = n.attr("network_address").attr("packed");
    std::string_view bytes = packed;
    out.address = 0;
    for (unsigned char b : bytes) out.address = (out.address << 8) | b;
    out.length = n.attr("prefixlen").cast<int>();
    return true;
}

// normalise_cidr: "" for a blank value; the canonical text of a strict prefix with a length;
// otherwise a new ValueError.
py::str normalise_cidr(py::object value) {
    py::str text("");
    if (glue::truthy(value)) {
        if (PyUnicode_CheckExact(value.ptr())) {
            text = stripped(value);
        } else {
            py::object s = value.attr("strip")();  // what `value.strip()` raises, for a non-text value
            if (!PyUnicode_Check(s.ptr())) throw py::type_error("an IPv6 prefix must be text");
            text = py::reinterpret_borrow<py::str>(s);
        }
    }
    std::string_view v = utf8(text);
    if (v.empty()) return text;
    if (v.find('/') == std::string_view::npos) throw py::value_error(kNeedsLength);
    ip::Network n;
    py::object error;
    if (!read(text, /*strict=*/true, n, &error)) throw py::value_error(glue::str(error));  // cheaper than raising a Python object
    return canonical(n);
}

// normalise_cidr(value) looked up at call time; false (and no error set) when it refuses the value
// with a ValueError. Through the C API, so that a refusal costs no C++ exception.
bool call_normalise(py::handle value, py::object& out) {
    py::object fn = normalise.get();
    PyObject* result = PyObject_CallOneArg(fn.ptr(), value.ptr());
    if (result) {
        out = py::reinterpret_steal<py::object>(result);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool is_valid_cidr(py::object value) {
    py::object ignored;
    return call_normalise(value, ignored);
}

py::object prefix_length(py::object value) {
    py::object text;
    if (!call_normalise(value, text)) return py::none();
    ip::Network n;
    if (!PyUnicode_Check(text.ptr()) || !read(py::reinterpret_borrow<py::str>(text), /*strict=*/true, n))
        return py::none();
    return py::int_(n.length);
}

// The text of a plain ASCII str, stripped, read in place: no new text object, and no code of the
// item's runs, so the caller need not hold a reference. False for any other item.
bool plain_text(PyObject* item, std::string_view& out) {
    if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_ASCII(item)) return false;
    std::string_view v(static_cast<const char*>(PyUnicode_DATA(item)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
    if (v.empty() || static_cast<unsigned char>(v.front()) <= ' ' || static_cast<unsigned char>(v.back()) <= ' ') {
        while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
        while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
    }
    out = v;
    return !v.empty();
}

// The fast path for one item: a plain ASCII str that the reader takes as it is. False when it is
// not such a str or the reader leaves it to the platform; then read_item decides.
bool read_plain(PyObject* item, ip::Network& out) {
    std::string_view v;
    if (!plain_text(item, v)) return false;
    ip::Reading r = ip::read(v);
    if (r.outcome != ip::Outcome::ok) return false;
    out = r.network.cleared();
    return true;
}

// One item read leniently: false for a blank or unreadable one.
bool read_item(py::handle item, ip::Network& out) {
    if (read_plain(item.ptr(), out)) return true;
    py::str text = text_of(item);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return false;
    return read(text, /*strict=*/false, out);
}

// The readable items of a collection (None: no items), read leniently, blank ones skipped;
// f(item, network) returns false to stop.
template <class F>
void each_readable(py::handle items, F&& f) {
    if (items.is_none()) return;
    ip::Network n;
    if (PyList_CheckExact(items.ptr())) {
        // Index by index, re-reading the size: str() of an item may run code that changes the
        // list, so an item that is not a plain str is held while it is read.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (read_plain(item, n)) {
                if (!f(py::handle(item), n)) return;
                continue;
            }
            py::object held = py::reinterpret_borrow<py::object>(item);
            if (read_item(held, n) && !f(held, n)) return;
        }
        return;
    }
    for (py::handle item : py::iter(items)) {
        if (read_item(item, n) && !f(item, n)) return;
    }
}

py::object overlap(py::object prefix, py::object others, bool skip_equal) {
    ip::Network p;
    if (!read(text_of(prefix), /*strict=*/false, p)) return py::none();
    py::object found = py::none();
    each_readable(others, [&](py::handle, const ip::Network& n) {
        if (skip_equal && n == p) return true;
        if (!ip::overlaps(p, n)) return true;
        found = canonical(n);
        return false;
    });
    return found;
}

py::object first_overlap(py::object prefix, py::object others) { return overlap(prefix, others, true); }
py::object overlaps_any(py::object prefix, py::object others) { return overlap(prefix, others, false); }

py::tuple pool_bounds(py::object base_prefix, py::object delegation_length) {
    py::str base = normalise(base_prefix);
    if (PyUnicode_GET_LENGTH(base.ptr()) == 0) throw py::value_error(kNeedsBase);
    py::object network = IPv6Network(base);
    py::object n = builtin_int(delegation_length);
    int base_length = network.attr("prefixlen").cast<int>();
    std::optional<long long> length = glue::int64_of(n);
    if (!length || !ip::delegation_fits(base_length, *length)) throw py::value_error(ip::length_refusal(base_length));
    return py::make_tuple(network, n);
}

// The pool's bounds as numbers: (base network, delegation length).
void bounds_of(py::handle bounds, ip::Network& base, int& n) {
    py::tuple pair = py::reinterpret_borrow<py::object>(bounds);
    py::str text = py::str(pair[0]);
    if (!read(text, /*strict=*/true, base)) throw py::value_error(kNeedsBase);
    n = pair[1].cast<int>();
}

py::object next_free_delegation(py::object base_prefix, py::object delegation_length, py::object allocated) {
    ip::Network base;
    int n = 0;
    bounds_of(own_pool_bounds(base_prefix, delegation_length), base, n);
    // Each taken network goes into the search as it is read; no list of them is kept.
    // The size of a list or tuple sizes the search; other collections are not asked (their
    // __len__ may run code), and a search sized too small stays exact, only slower.
    Py_ssize_t size = 0;
    if (PyList_Check(allocated.ptr())) size = PyList_GET_SIZE(allocated.ptr());
    else if (PyTuple_Check(allocated.ptr())) size = PyTuple_GET_SIZE(allocated.ptr());
    ip::FreeSearch search(base, n, static_cast<std::size_t>(size));
    auto take = [&](py::handle, const ip::Network& t) {
        search.take(t);
        return true;
    };
    if (PyList_CheckExact(allocated.ptr())) {
        // each_readable's list walk, with the plain texts read straight into the search.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(allocated.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(allocated.ptr(), i);
            std::string_view v;
            if (plain_text(item, v) && search.take_text(v)) continue;
            py::object held = py::reinterpret_borrow<py::object>(item);
            ip::Network t;
            if (read_item(held, t)) search.take(t);
        }
    } else {
        each_readable(allocated, take);
    }
    std::optional<ip::u128> found;
    {
        py::gil_scoped_release unlocked;  // pure arithmetic from here on
        found = search.lowest_free();
    }
    if (!found) return py::none();
    return canonical(ip::Network{*found, n});
}

py::object pool_capacity(py::object base_prefix, py::object delegation_length) {
    std::optional<py::object> bounds = glue::unless_value_error([&] { return own_pool_bounds(base_prefix, delegation_length); });
    if (!bounds) return py::int_(0);
    ip::Network base;
    int n = 0;
    bounds_of(*bounds, base, n);
    return py::int_(1).attr("__lshift__")(n - base.length);  // exact, up to 2**128
}

py::object utilisation_percent(py::object allocated_count, py::object capacity) {
    if (capacity.is_none() || glue::eq(capacity, py::int_(0))) return py::float_(0.0);
    py::object share = (py::float_(100.0) * allocated_count) / capacity;  // Python's * and /
    return builtin_round(share, 2);
}

py::list prefixes_within(py::object base_prefix, py::object prefixes) {
    py::list out;
    ip::Network base;
    if (!read(text_of(base_prefix), /*strict=*/false, base)) return out;
    each_readable(prefixes, [&](py::handle item, const ip::Network& n) {
        if (ip::overlaps(base, n)) out.append(item);
        return true;
    });
    return out;
}

}  // namespace

GLUE_MODULE(m) {
    glue::load(IPv6Network, builtin_int, builtin_round);  // the platform's network arithmetic
    m.attr("DEFAULT_DELEGATION") = 56;
    m.def("normalise_cidr", &normalise_cidr, "value"_a);
    m.def("is_valid_cidr", &is_valid_cidr, "value"_a);
    m.def("prefix_length", &prefix_length, "value"_a);
    m.def("first_overlap", &first_overlap, "prefix"_a, "others"_a);
    m.def("overlaps_any", &overlaps_any, "prefix"_a, "others"_a);
    m.def("_pool_bounds", &pool_bounds, "base_prefix"_a, "delegation_length"_a);
    m.def("next_free_delegation", &next_free_delegation, "base_prefix"_a, "delegation_length"_a, "allocated"_a);
    m.def("pool_capacity", &pool_capacity, "base_prefix"_a, "delegation_length"_a);
    m.def("utilisation_percent", &utilisation_percent, "allocated_count"_a, "capacity"_a);
    m.def("prefixes_within", &prefixes_within, "base_prefix"_a, "prefixes"_a);
}
