// apps.radius.coa: the RADIUS dynamic-authorization client (RFC 5176). Builds Disconnect- and
// CoA-Requests, exchanges them with a router over UDP, verifies the answer and words the
// outcome for staff.
//
// The packet work is core::radius; this file converts arguments and talks to Python. Functions
// are plain CPython fast-call functions with a small binder that keeps Python's own argument
// errors ("build_coa() missing 1 required positional argument: 'rate_limit'") and avoids
// pybind11's generic dispatcher, which would cost more than building the packet.
//
// Calls between this module's functions look the callee up on the module at call time, so a
// patched `_exchange` or `_attr` is seen; when the attribute is still the function defined
// here, the C++ implementation is called directly.
#include <glue/glue.hpp>

#include "core/radius/packet.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace rad = core::radius;
using namespace pybind11::literals;

namespace {

glue::Lazy IPv4Address{"ipaddress:IPv4Address"};
glue::Lazy struct_pack{"struct:pack"};
glue::Lazy AF_INET{"socket:AF_INET"};
glue::Lazy SOCK_DGRAM{"socket:SOCK_DGRAM"};
glue::Lazy BadReply;

PyObject* g_module_dict = nullptr;  // borrowed for the life of the process (the module is leaked)

// This module's attribute `name`, looked up now.
py::object here(const char* name) {
    PyObject* v = PyDict_GetItemString(g_module_dict, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------------------------
// Argument binding with Python's semantics and messages.

struct Signature {
    const char* name;
    std::vector<const char*> params;
    int required;        // the first `required` params have no default
    bool varkw = false;  // collects unknown keywords into a dict (**session)
    std::vector<PyObject*> interned{};  // filled at load
    std::vector<PyObject*> defaults{};  // one per param (nullptr for required ones), filled at load
};

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds a vectorcall's arguments to sig's parameters. `out` receives borrowed references (the
// defaults for what was not passed); `varkw` a new dict when sig.varkw.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          py::dict* varkw = nullptr) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = -1;
            // Callers usually pass keywords in the parameters' order right after the
            // positionals; trying that slot first keeps the search off the common path.
            if (Py_ssize_t guess = nargs + k; guess < n && key == sig.interned[guess])
                idx = guess;
            else
                for (Py_ssize_t i = 0; i < n; ++i)
                    if (key == sig.interned[i]) {
                        idx = i;
                        break;
                    }
            if (idx < 0)
                for (Py_ssize_t i = 0; i < n; ++i) {
                    int eq = PyUnicode_Compare(key, sig.interned[i]);
                    if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
                    if (eq == 0) {
                        idx = i;
                        break;
                    }
                }
            PyObject* value = args[nargs + k];
            if (idx < 0) {
                if (!sig.varkw)
                    raise_type_error(std::string(sig.name) + "() got an unexpected keyword argument '" +
                                     glue::str(key) + "'");
                (*varkw)[key] = py::reinterpret_borrow<py::object>(value);
                continue;
            }
            if (idx < nargs)
                raise_type_error(std::string(sig.name) + "() got multiple values for argument '" +
                                 sig.params[idx] + "'");
            out[idx] = value;
        }
    }
    if (nargs > n) {
        std::string takes = sig.required == n ? std::to_string(n)
                                              : "from " + std::to_string(sig.required) + " to " + std::to_string(n);
        raise_type_error(std::string(sig.name) + "() takes " + takes + " positional argument" +
                         (n == 1 && sig.required == n ? "" : "s") + " but " + std::to_string(nargs) +
                         (nargs == 1 ? " was" : " were") + " given");
    }
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < sig.required; ++i)
        if (!out[i]) missing.emplace_back(sig.params[i]);
    if (!missing.empty())
        raise_type_error(std::string(sig.name) + "() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                         quoted_list(missing));
    for (Py_ssize_t i = sig.required; i < n; ++i)
        if (!out[i]) out[i] = sig.defaults[i];
}

// Runs a function body, turning C++ exceptions into the pending Python error.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// Whether module.<name> is still the function this file defined under that name.
bool is_original(PyObject* name, PyObject* original) {
    PyObject* current = PyDict_GetItemWithError(g_module_dict, name);
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    return current == original;
}

struct Own {  // a function defined here, by name, for is_original and call-time lookup
    const char* name;
    PyObject* interned = nullptr;
    PyObject* original = nullptr;
    bool untouched() const { return is_original(interned, original); }
    py::object current() const {
        PyObject* f = PyDict_GetItemWithError(g_module_dict, interned);
        if (!f) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, py::str("name '" + std::string(name) + "' is not defined").ptr());
            throw py::error_already_set();
        }
        return borrow(f);
    }
};
Own own_attr{"_attr"}, own_vsa{"_vsa"}, own_build{"_build"}, own_attributes{"_attributes"};

// ---------------------------------------------------------------------------------------------
// Conversions

[[noreturn]] void raise_value_error(py::handle text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_too_long(long kind) { raise_value_error(glue::pct("attribute %d is too long", kind)); }

[[noreturn]] void raise_bad_reply(py::handle text) {
    PyErr_SetObject(BadReply.handle().ptr(), text.ptr());
    throw py::error_already_set();
}

// A bytes or bytearray argument as a view (valid while the object lives).
bool as_bytes(PyObject* o, rad::Bytes& out) {
    if (PyBytes_Check(o)) {
        out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
        return true;
    }
    if (PyByteArray_Check(o)) {
        out = {reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o)),
               static_cast<std::size_t>(PyByteArray_GET_SIZE(o))};
        return true;
    }
    return false;
}

rad::Bytes need_bytes(PyObject* o, const char* what) {
    rad::Bytes b;
    if (!as_bytes(o, b))
        raise_type_error(std::string(what) + " must be bytes, not " + Py_TYPE(o)->tp_name);
    return b;
}

// An integer argument within [0, max] (bool counts, as in Python); `what` names it in the error.
unsigned long need_uint(PyObject* o, unsigned long max, const char* what) {
    if (PyLong_CheckExact(o)) {  // an int is its own index
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && v >= 0 && static_cast<unsigned long long>(v) <= max) return static_cast<unsigned long>(v);
    }
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || static_cast<unsigned long long>(v) > max)
        raise_value_error(py::str(std::string(what) + " must be from 0 to " + std::to_string(max)));
    return static_cast<unsigned long>(v);
}

bool truthy(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Text as UTF-8 (a view into the str's cached UTF-8 form).
std::string_view need_text(PyObject* o, const char* what) {
    if (!PyUnicode_Check(o)) raise_type_error(std::string(what) + " must be text, not " + Py_TYPE(o)->tp_name);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    return {s, static_cast<std::size_t>(n)};
}

// An IPv4 address packed to 4 bytes. Dotted-quad text is read here; anything else (or text
// that fails the strict reading) goes to the host's parser, which packs it or raises its error.
void pack_ipv4(PyObject* o, std::uint8_t out[4]) {
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) throw py::error_already_set();
        if (rad::parse_ipv4({s, static_cast<std::size_t>(n)}, out)) return;
    }
    py::bytes packed = IPv4Address(borrow(o)).attr("packed");
    std::string_view v = packed;
    std::memcpy(out, v.data(), 4);
}

// ---------------------------------------------------------------------------------------------
// Building (Disconnect-Request and CoA-Request)

py::bytes make_attr(PyObject* kind_obj, PyObject* value_obj) {
    rad::Bytes value = need_bytes(value_obj, "an attribute value");
    if (value.size() > rad::kMaxValue) raise_value_error(glue::pct("attribute %d is too long", borrow(kind_obj)));
    unsigned long kind = need_uint(kind_obj, 255, "an attribute type");
    py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, value.size() + 2));
    rad::put_attr(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr())), static_cast<std::uint8_t>(kind), value);
    return out;
}

// One session attribute of a request being built: its header and value, or what a replaced
// module._attr returned for it.
struct Slot {
    std::uint8_t head[2 + 4];  // type, length and, for addresses, the 4 bytes
    rad::Bytes value;          // text values point into their str
    py::object replaced;       // what a replaced _attr returned
    std::size_t size() const {
        if (replaced) return static_cast<std::size_t>(PyBytes_GET_SIZE(replaced.ptr()));
        return value.size() + 2;
    }
};

py::bytes vsa_bytes(unsigned long vendor, unsigned long kind, rad::Bytes value, bool attr_untouched) {
    std::uint8_t buf[8 + rad::kMaxVendorValue];
    if (attr_untouched) {
        if (value.size() > rad::kMaxVendorValue) raise_too_long(rad::kVendorSpecific);
        std::size_t n = rad::put_vsa(buf, static_cast<std::uint32_t>(vendor), static_cast<std::uint8_t>(kind), value);
        return py::bytes(reinterpret_cast<const char*>(buf), n);
    }
    // The replaced _attr gets the vendor payload, as it would from Python.
    if (value.size() + 2 > 255)
        struct_pack("!IBB", vendor, kind, value.size() + 2);  // raises struct's error
    std::string payload(6, '\0');
    payload[0] = static_cast<char>(vendor >> 24);
    payload[1] = static_cast<char>(vendor >> 16);
    payload[2] = static_cast<char>(vendor >> 8);
    payload[3] = static_cast<char>(vendor);
    payload[4] = static_cast<char>(kind);
    payload[5] = static_cast<char>(value.size() + 2);
    payload.append(reinterpret_cast<const char*>(value.data()), value.size());
    return own_attr.current()(rad::kVendorSpecific, py::bytes(payload));
}

py::bytes vsa_impl(PyObject* vendor_obj, PyObject* kind_obj, PyObject* value_obj) {
    unsigned long vendor = need_uint(vendor_obj, 0xffffffffUL, "the vendor number");
    unsigned long kind = need_uint(kind_obj, 255, "the vendor attribute type");
    rad::Bytes value = need_bytes(value_obj, "a vendor attribute value");
    return vsa_bytes(vendor, kind, value, own_attr.untouched());
}

void check_secret(PyObject* secret_obj) {
    if (!PyBytes_Check(secret_obj) || PyBytes_GET_SIZE(secret_obj) == 0)
        raise_value_error(py::str("the shared secret must be non-empty bytes"));
}

// `change` (the bytes after the session attributes) must stay valid during the call.
py::bytes build_impl(std::uint8_t code, PyObject* id_obj, PyObject* secret_obj, rad::Bytes change, PyObject* user_name,
                     PyObject* session_id, PyObject* framed_ip, PyObject* nas_ip, PyObject* ma_obj) {
    check_secret(secret_obj);
    rad::Bytes secret;
    as_bytes(secret_obj, secret);

    const bool attr_untouched = own_attr.untouched();
    std::array<Slot, 4> slots;
    std::size_t count = 0;
    auto add = [&](std::uint8_t type, rad::Bytes value, const std::uint8_t* fixed4) {
        Slot& p = slots[count++];
        if (attr_untouched) {
            if (value.size() > rad::kMaxValue) raise_too_long(type);
            p.head[0] = type;
            p.head[1] = static_cast<std::uint8_t>(value.size() + 2);
            if (fixed4) {
                std::memcpy(p.head + 2, fixed4, 4);
                p.value = rad::Bytes(p.head + 2, 4);
            } else {
                p.value = value;
            }
            return;
        }
        py::object r = own_attr.current()(type, py::bytes(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!PyBytes_Check(r.ptr())) raise_type_error("_attr() must return bytes");
        p.replaced = std::move(r);
    };
    if (truthy(user_name)) add(rad::kUserName, rad::bytes_of(need_text(user_name, "the user name")), nullptr);
    if (truthy(session_id)) add(rad::kAcctSessionId, rad::bytes_of(need_text(session_id, "the session id")), nullptr);
    std::uint8_t ip[4];
    if (truthy(framed_ip)) {
        pack_ipv4(framed_ip, ip);
        add(rad::kFramedIpAddress, rad::Bytes(ip, 4), ip);
    }
    if (truthy(nas_ip)) {
        pack_ipv4(nas_ip, ip);
        add(rad::kNasIpAddress, rad::Bytes(ip, 4), ip);
    }
    if (count == 0) raise_value_error(py::str("a request must name the session"));
    const unsigned long identifier = need_uint(id_obj, 255, "the identifier");
    const bool ma = truthy(ma_obj);

    std::size_t attrs_len = change.size();
    for (std::size_t i = 0; i < count; ++i) attrs_len += slots[i].size();
    const std::size_t total = rad::kHeaderSize + attrs_len + (ma ? rad::kMessageAuthenticatorSize : 0);
    if (total > 0xffff) raise_value_error(py::str("the request would be longer than 65535 bytes"));

    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (!out) throw py::error_already_set();
    py::bytes result = py::reinterpret_steal<py::bytes>(out);
    auto* pkt = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
    std::uint8_t* p = pkt + rad::kHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& slot = slots[i];
        if (slot.replaced) {
            std::memcpy(p, PyBytes_AS_STRING(slot.replaced.ptr()), slot.size());
            p += slot.size();
        } else {
            p[0] = slot.head[0];
            p[1] = slot.head[1];
            if (!slot.value.empty()) std::memcpy(p + 2, slot.value.data(), slot.value.size());
            p += slot.value.size() + 2;
        }
    }
    if (!change.empty()) std::memcpy(p, change.data(), change.size());
    rad::seal_request(pkt, code, static_cast<std::uint8_t>(identifier), attrs_len, secret, ma);
    return result;
}

// build_disconnect / build_coa hand over to _build, directly unless it was replaced.
py::object call_build(std::uint8_t code, PyObject* identifier, PyObject* secret, rad::Bytes change, PyObject* const* session,
                      PyObject* ma) {
    if (own_build.untouched())
        return build_impl(code, identifier, secret, change, session[0], session[1], session[2], session[3], ma);
    return own_build.current()(code, borrow(identifier), borrow(secret),
                               py::bytes(reinterpret_cast<const char*>(change.data()), change.size()), borrow(session[0]),
                               borrow(session[1]), borrow(session[2]), borrow(session[3]), borrow(ma));
}

Signature sig_build_disconnect{"build_disconnect",
                               {"identifier", "secret", "user_name", "session_id", "framed_ip", "nas_ip",
                                "message_authenticator"},
                               2};
PyObject* build_disconnect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[7];
        bind(sig_build_disconnect, args, nargs, kwnames, a);
        return call_build(rad::kDisconnectRequest, a[0], a[1], rad::Bytes(), a + 2, a[6]);
    });
}

Signature sig_build_coa{"build_coa",
                        {"identifier", "secret", "rate_limit", "user_name", "session_id", "framed_ip", "nas_ip",
                         "message_authenticator"},
                        3};
PyObject* build_coa(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[8];
        bind(sig_build_coa, args, nargs, kwnames, a);
        PyObject* rate = a[2];
        if (!truthy(rate)) raise_value_error(py::str("a speed change needs a rate limit"));
        if (!PyUnicode_Check(rate)) raise_type_error(std::string("the rate limit must be text, not ") + Py_TYPE(rate)->tp_name);
        if (!PyUnicode_IS_ASCII(rate)) {
            borrow(rate).attr("encode")("ascii");  // raises the encoder's error
            raise_value_error(py::str("the rate limit must be ASCII"));
        }
        rad::Bytes text{static_cast<const std::uint8_t*>(PyUnicode_DATA(rate)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(rate))};
        if (own_vsa.untouched() && own_attr.untouched()) {
            if (text.size() > rad::kMaxVendorValue) raise_too_long(rad::kVendorSpecific);
            std::uint8_t change[8 + rad::kMaxVendorValue];
            std::size_t n = rad::put_vsa(change, rad::kMikrotikVendor, rad::kMikrotikRateLimit, text);
            return call_build(rad::kCoaRequest, a[0], a[1], rad::Bytes(change, n), a + 3, a[7]);
        }
        py::object change;
        if (own_vsa.untouched())
            change = vsa_bytes(rad::kMikrotikVendor, rad::kMikrotikRateLimit, text, false);
        else
            change = own_vsa.current()(rad::kMikrotikVendor, rad::kMikrotikRateLimit,
                                       py::bytes(reinterpret_cast<const char*>(text.data()), text.size()));
        return call_build(rad::kCoaRequest, a[0], a[1], need_bytes(change.ptr(), "_vsa()'s result"), a + 3, a[7]);
    });
}

Signature sig_build{"_build",
                    {"code", "identifier", "secret", "change", "user_name", "session_id", "framed_ip", "nas_ip",
                     "message_authenticator"},
                    8};
PyObject* build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[9];
        bind(sig_build, args, nargs, kwnames, a);
        check_secret(a[2]);
        const auto code = static_cast<std::uint8_t>(need_uint(a[0], 255, "the packet code"));
        rad::Bytes change = need_bytes(a[3], "the change");
        return build_impl(code, a[1], a[2], change, a[4], a[5], a[6], a[7], a[8]);
    });
}

Signature sig_attr{"_attr", {"kind", "value"}, 2};
PyObject* attr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[2];
        bind(sig_attr, args, nargs, kwnames, a);
        return make_attr(a[0], a[1]);
    });
}

Signature sig_vsa{"_vsa", {"vendor", "kind", "value"}, 3};
PyObject* vsa(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[3];
        bind(sig_vsa, args, nargs, kwnames, a);
        return vsa_impl(a[0], a[1], a[2]);
    });
}

// ---------------------------------------------------------------------------------------------
// Reply verification

py::object attributes_impl(PyObject* data_obj) {
    rad::Bytes data = need_bytes(data_obj, "the reply");
    py::list out;
    rad::ReplyError e = rad::walk_attributes(data, [&](std::uint8_t type, std::size_t off, rad::Bytes value) {
        out.append(py::make_tuple(type, off, py::bytes(reinterpret_cast<const char*>(value.data()), value.size())));
    });
    if (e != rad::ReplyError::none) raise_bad_reply(py::str(rad::message(e)));
    return out;
}

// Whether `code` is among ANSWERS[request code], reading the module's ANSWERS now.
bool answers_request(std::uint8_t request_code, std::uint8_t code) {
    PyObject* answers = PyDict_GetItemString(g_module_dict, "ANSWERS");
    if (!answers) {
        PyErr_SetString(PyExc_NameError, "name 'ANSWERS' is not defined");
        throw py::error_already_set();
    }
    py::int_ key(request_code);
    py::object pair;
    if (PyDict_CheckExact(answers)) {
        PyObject* v = PyDict_GetItemWithError(answers, key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (!v) return false;
        pair = borrow(v);
    } else {
        pair = borrow(answers).attr("get")(key, py::tuple());
    }
    int r = PySequence_Contains(pair.ptr(), py::int_(code).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object parse_reply_impl(PyObject* data_obj, PyObject* request_obj, PyObject* secret_obj) {
    rad::Bytes data = need_bytes(data_obj, "the reply");
    rad::Bytes request = need_bytes(request_obj, "the request");
    rad::Bytes secret = need_bytes(secret_obj, "the shared secret");
    if (request.size() < rad::kHeaderSize) raise_value_error(py::str("the request must be a whole request datagram"));

    rad::Reply reply;
    if (own_attributes.untouched()) {
        rad::ReplyError e = rad::verify_reply(data, request, secret, reply);
        if (e != rad::ReplyError::none) raise_bad_reply(py::str(rad::message(e)));
    } else {
        // _attributes was replaced: walk through it and check what it reports.
        std::size_t length = 0;
        rad::ReplyError e = rad::check_header(data, request, secret, length);
        if (e != rad::ReplyError::none) raise_bad_reply(py::str(rad::message(e)));
        rad::Bytes cut = data.first(length);
        py::object attrs = own_attributes.current()(py::bytes(reinterpret_cast<const char*>(cut.data()), cut.size()));
        py::list entries = py::list(attrs);
        for (py::handle entry : entries) {
            py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(entry));
            if (!py::object(t[0]).equal(py::int_(rad::kMessageAuthenticator))) continue;
            if (py::len(t[2]) != 16) raise_bad_reply(py::str(rad::message(rad::ReplyError::message_authenticator_malformed)));
            std::size_t off = t[1].cast<std::size_t>();
            if (off < rad::kHeaderSize || off + rad::kMessageAuthenticatorSize > cut.size() || cut[off + 1] != 18 ||
                rad::check_message_authenticator(cut, request, off, secret) != rad::ReplyError::none)
                raise_bad_reply(py::str(rad::message(rad::ReplyError::message_authenticator_wrong)));
        }
        reply.code = cut[0];
        for (py::handle entry : entries) {
            py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(entry));
            if (!py::object(t[0]).equal(py::int_(rad::kErrorCause)) || py::len(t[2]) != 4) continue;
            std::string v = py::bytes(t[2]);
            reply.has_cause = true;
            reply.cause = (std::uint32_t(std::uint8_t(v[0])) << 24) | (std::uint32_t(std::uint8_t(v[1])) << 16) |
                          (std::uint32_t(std::uint8_t(v[2])) << 8) | std::uint8_t(v[3]);
        }
    }
    if (!answers_request(request[0], reply.code))
        raise_bad_reply(glue::pct(rad::message(rad::ReplyError::not_an_answer), reply.code));
    py::object cause = reply.has_cause ? py::object(py::int_(reply.cause)) : py::object(py::none());
    return py::make_tuple(reply.code, cause);
}

Signature sig_parse_reply{"parse_reply", {"data", "request", "secret"}, 3};
PyObject* parse_reply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[3];
        bind(sig_parse_reply, args, nargs, kwnames, a);
        return parse_reply_impl(a[0], a[1], a[2]);
    });
}

Signature sig_attributes{"_attributes", {"data"}, 1};
PyObject* attributes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[1];
        bind(sig_attributes, args, nargs, kwnames, a);
        return attributes_impl(a[0]);
    });
}

// ---------------------------------------------------------------------------------------------
// The exchange with the router

py::dict outcome(const char* status, py::object cause, py::object detail) {
    py::dict d;
    d["status"] = status;
    d["cause"] = std::move(cause);
    d["detail"] = std::move(detail);
    return d;
}

py::object cause_text(py::handle cause) {
    py::object table = here("ERROR_CAUSES");
    return table.attr("get")(cause);
}

bool is_instance(const py::error_already_set& e, PyObject* cls) { return PyErr_GivenExceptionMatches(e.type().ptr(), cls); }

py::object exchange_impl(py::object request, py::object host, py::object secret, py::object port, py::object timeout,
                         py::object attempts) {
    // The host's socket module: its errors carry the platform's texts, and it releases the GIL
    // while it waits. Looked up per call so a test can stand in for it.
    py::object socket_cls = glue::resolve("socket:socket");
    py::object sock = socket_cls(AF_INET, SOCK_DGRAM);
    return glue::with(sock, [&]() -> py::object {
        sock.attr("settimeout")(timeout);
        try {
            sock.attr("connect")(py::make_tuple(host, port));
        } catch (py::error_already_set& e) {
            if (!is_instance(e, PyExc_OSError)) throw;
            return outcome("no_answer", py::none(), glue::pct("could not reach it (%s)", e.value()));
        }
        py::object remembered = py::str("");
        py::object range = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyRange_Type))(attempts);
        for (py::handle _ : range) {
            (void)_;
            py::object data;
            try {
                sock.attr("send")(request);
                data = sock.attr("recv")(rad::kReceiveSize);
            } catch (py::error_already_set& e) {
                if (is_instance(e, PyExc_TimeoutError)) continue;
                if (is_instance(e, PyExc_ConnectionRefusedError) || is_instance(e, PyExc_ConnectionResetError))
                    return outcome("no_answer", py::none(),
                                   glue::pct("nothing is listening for disconnect requests on port %d", port));
                if (is_instance(e, PyExc_OSError))
                    return outcome("no_answer", py::none(), glue::pct("could not reach it (%s)", e.value()));
                throw;
            }
            py::object answer;
            try {
                answer = here("parse_reply")(data, request, secret);
            } catch (py::error_already_set& e) {
                if (!e.matches(BadReply)) throw;
                remembered = py::str(e.value());
                continue;
            }
            py::object code = answer[py::int_(0)];
            py::object cause = answer[py::int_(1)];
            if (code.equal(here("DISCONNECT_ACK")) || code.equal(here("COA_ACK")))
                return outcome("done", cause, py::str(""));
            py::object text = cause_text(cause);
            return outcome("refused", cause, text.is_none() ? py::object(py::str("")) : text);
        }
        if (glue::truthy(remembered)) return outcome("bad_reply", py::none(), remembered);
        py::object total = py::reinterpret_steal<py::object>(PyNumber_Multiply(timeout.ptr(), attempts.ptr()));
        if (!total) throw py::error_already_set();
        return outcome("no_answer", py::none(), glue::pct("no reply within %g seconds", total));
    });
}

Signature sig_exchange{"_exchange", {"request", "host", "secret", "port", "timeout", "attempts"}, 6};
PyObject* exchange(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[6];
        bind(sig_exchange, args, nargs, kwnames, a);
        return exchange_impl(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3]), borrow(a[4]), borrow(a[5]));
    });
}

py::object refused_as_malformed_impl(py::handle outcome) {
    py::object get = outcome.attr("get");
    if (!get("status").equal(py::str("refused"))) return py::bool_(false);
    py::object cause = get("cause");
    return py::bool_(cause.equal(py::int_(401)) || cause.equal(py::int_(404)));
}

Signature sig_refused{"_refused_as_malformed", {"outcome"}, 1};
PyObject* refused_as_malformed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[1];
        bind(sig_refused, args, nargs, kwnames, a);
        return refused_as_malformed_impl(a[0]);
    });
}

py::object random_identifier() {
    py::bytes one = glue::resolve("os:urandom")(1);
    return py::int_(static_cast<std::uint8_t>(std::string_view(one)[0]));
}

// disconnect and change_speed: build, exchange, and once more without a Message-Authenticator
// when an authentic answer refused the request as malformed (Error-Cause 401 or 404).
py::object request_with_resend(const char* builder, py::object rate, py::object host, py::object secret, py::object port,
                               py::object timeout, py::object attempts, py::object identifier, py::object ma,
                               const py::dict& session) {
    auto build_with = [&](py::object id, py::object with_ma) {
        py::object fn = here(builder);
        py::dict kw;
        kw["message_authenticator"] = with_ma;
        for (auto item : session) kw[item.first] = item.second;
        if (rate) return fn(id, secret, rate, **kw);
        return fn(id, secret, **kw);
    };
    if (identifier.is_none()) identifier = random_identifier();
    py::object request = build_with(identifier, ma);
    py::object first = here("_exchange")(request, host, secret, port, timeout, attempts);
    if (glue::truthy(ma) && glue::truthy(here("_refused_as_malformed")(first))) {
        py::object again = build_with(random_identifier(), py::bool_(false));
        py::object second = here("_exchange")(again, host, secret, port, timeout, attempts);
        second[py::str("without_message_authenticator")] = py::bool_(true);
        return second;
    }
    return first;
}

Signature sig_disconnect{"disconnect",
                         {"host", "secret", "port", "timeout", "attempts", "identifier", "message_authenticator"},
                         2,
                         true};
PyObject* disconnect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[7];
        py::dict session;
        bind(sig_disconnect, args, nargs, kwnames, a, &session);
        return request_with_resend("build_disconnect", py::object(), borrow(a[0]), borrow(a[1]), borrow(a[2]),
                                   borrow(a[3]), borrow(a[4]), borrow(a[5]), borrow(a[6]), session);
    });
}

Signature sig_change_speed{"change_speed",
                           {"host", "secret", "rate_limit", "port", "timeout", "attempts", "identifier",
                            "message_authenticator"},
                           3,
                           true};
PyObject* change_speed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[8];
        py::dict session;
        bind(sig_change_speed, args, nargs, kwnames, a, &session);
        return request_with_resend("build_coa", borrow(a[2]), borrow(a[0]), borrow(a[1]), borrow(a[3]), borrow(a[4]),
                                   borrow(a[5]), borrow(a[6]), borrow(a[7]), session);
    });
}

// ---------------------------------------------------------------------------------------------
// Wording for staff

py::str S(py::handle o) { return py::str(o); }

// The texts of the items, joined with nothing in between.
py::str cat(std::initializer_list<py::handle> items) {
    py::list texts;
    for (py::handle item : items) texts.append(S(item));
    return py::str("").attr("join")(texts);
}

py::tuple pair(bool ok, py::object text) { return py::make_tuple(py::bool_(ok), std::move(text)); }

py::object reason_of(py::handle cause) {
    py::object text = cause_text(cause);
    if (text.is_none()) return py::str("it gave no reason");
    return text;
}

py::object detail_or(py::handle outcome, const char* fallback) {
    py::object detail = outcome.attr("get")("detail");
    return glue::truthy(detail) ? detail : py::object(py::str(fallback));
}

struct Read {
    py::object status, cause;
};
Read read_outcome(py::handle outcome) {
    py::object status = py::reinterpret_steal<py::object>(PyObject_GetItem(outcome.ptr(), py::str("status").ptr()));
    if (!status) throw py::error_already_set();
    return {status, outcome.attr("get")("cause")};
}

py::object sessions_text(py::handle n) {
    if (borrow(n.ptr()).equal(py::int_(1))) return py::str("1 live session");
    return glue::pct("%d live sessions", n);
}

py::object describe_impl(py::handle outcome, py::handle username, py::handle router) {
    Read o = read_outcome(outcome);
    if (o.status.equal(py::str("done")))
        return pair(true, cat({username, py::str(" was disconnected from "), router,
                               py::str(". The session shows as ended as soon as the router confirms it, usually within seconds.")}));
    if (o.status.equal(py::str("refused"))) {
        if (o.cause.equal(py::int_(503)))
            return pair(false, glue::pct("%s says this session no longer exists there. If it is still listed here, "
                                         "use Mark as ended to tidy the record.",
                                         router));
        return pair(false, cat({router, py::str(" refused to disconnect "), username, py::str(": "), reason_of(o.cause),
                                py::str(".")}));
    }
    if (o.status.equal(py::str("bad_reply")))
        return pair(false, cat({router, py::str(" answered, but the answer failed the security check, so it was ignored ("),
                                detail_or(outcome, "invalid reply"), py::str(").")}));
    return pair(false, cat({router, py::str(" did not answer ("), detail_or(outcome, "no reply"),
                            py::str("). It must accept disconnect requests on port "), here("COA_PORT"),
                            py::str(" - on MikroTik: /radius incoming set accept=yes - and its shared secret must match the one here.")}));
}

py::object describe_speed_impl(py::handle outcome, py::handle username, py::handle router, py::handle rate) {
    Read o = read_outcome(outcome);
    if (o.status.equal(py::str("done")))
        return pair(true, cat({username, py::str("'s speed on "), router, py::str(" is now "), rate, py::str(".")}));
    if (o.status.equal(py::str("refused"))) {
        if (o.cause.equal(py::int_(503)))
            return pair(false, cat({router, py::str(" says "), username, py::str("'s session no longer exists there.")}));
        return pair(false, cat({router, py::str(" refused to change "), username, py::str("'s speed: "), reason_of(o.cause),
                                py::str(".")}));
    }
    if (o.status.equal(py::str("bad_reply")))
        return pair(false, cat({router, py::str(" answered about "), username, py::str(", but the answer failed the security check.")}));
    return pair(false, cat({router, py::str(" did not answer about "), username, py::str(" ("), detail_or(outcome, "no reply"),
                            py::str(").")}));
}

// Unpacks one (ok, text) entry the way `for ok, text in results` does.
std::pair<py::object, py::object> unpack2(py::handle entry) {
    PyObject* it = PyObject_GetIter(entry.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_value_error(py::str("not enough values to unpack (expected 2, got " + std::to_string(i) + ")"));
        }
        items[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise_value_error(py::str("too many values to unpack (expected 2)"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

py::object suspension_summary_impl(py::handle username, py::handle results, py::handle applied) {
    Py_ssize_t n = PyObject_Length(results.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return pair(true, glue::pct("%s was suspended. They were not online.", username));
    py::object count = sessions_text(py::int_(n));
    if (!glue::truthy(applied))
        return pair(true, cat({username, py::str(" was suspended, but is still online ("), count,
                               py::str(") until they log out, because this Organization applies changes from the next login. "
                                       "Use Disconnect on the Sessions page to end it now.")}));
    py::list failed;
    for (py::handle entry : py::iter(results)) {
        auto [ok, text] = unpack2(entry);
        if (!glue::truthy(ok)) failed.append(text);
    }
    if (failed.empty())
        return pair(true, cat({username, py::str(" was suspended, and their "), count, py::str(" "),
                               py::str(n == 1 ? "was" : "were"), py::str(" disconnected.")}));
    return pair(false, cat({username, py::str(" was suspended, but "), py::int_(failed.size()), py::str(" of "), count,
                            py::str(" could not be disconnected, so they may still be online until they log out: "),
                            py::str(" ").attr("join")(failed)}));
}

py::object speed_summary_impl(py::handle headline, py::handle rate, py::handle results, py::handle next_login,
                              py::handle applied) {
    Py_ssize_t n = PyObject_Length(results.ptr());
    if (n < 0) throw py::error_already_set();
    py::object total = py::reinterpret_steal<py::object>(PyNumber_Add(py::int_(n).ptr(), next_login.ptr()));
    if (!total) throw py::error_already_set();
    if (total.equal(py::int_(0)))
        return pair(true, glue::pct("%s Nobody affected is online, so the new speed applies at their next login.", headline));
    const bool one = total.equal(py::int_(1));
    if (!glue::truthy(applied))
        return pair(true, cat({headline, py::str(" "), sessions_text(total), py::str(" keep"), py::str(one ? "s" : ""),
                               py::str(" the old speed until "), py::str(one ? "its" : "their"),
                               py::str(" next login, because this Organization applies changes from the next login.")}));
    std::size_t done = 0;
    py::list failed;
    for (py::handle entry : py::iter(results)) {
        auto [ok, text] = unpack2(entry);
        if (glue::truthy(ok))
            ++done;
        else
            failed.append(text);
    }
    py::list sentences;
    sentences.append(headline);
    if (done != 0)
        sentences.append(cat({py::str("The new speed ("), rate, py::str(") was applied to "), sessions_text(py::int_(done)),
                              py::str(" straight away, without disconnecting anyone.")}));
    if (!failed.empty())
        sentences.append(cat({py::int_(failed.size()), py::str(" could not be changed and get"),
                              py::str(failed.size() == 1 ? "s" : ""), py::str(" it at the next login: "),
                              py::str(" ").attr("join")(failed)}));
    const bool later = !borrow(next_login.ptr()).equal(py::int_(0));
    const bool one_later = borrow(next_login.ptr()).equal(py::int_(1));
    if (later && glue::truthy(rate))
        sentences.append(cat({sessions_text(next_login), py::str(" on routers Quorvane cannot change live get"),
                              py::str(one_later ? "s" : ""), py::str(" it at the next login.")}));
    else if (later)
        sentences.append(cat({py::str("There is no speed limit to send live, so "), sessions_text(next_login), py::str(" get"),
                              py::str(one_later ? "s" : ""), py::str(" the change at the next login.")}));
    return pair(failed.empty(), py::str(" ").attr("join")(sentences));
}

Signature sig_describe{"describe", {"outcome", "username", "router"}, 3};
PyObject* describe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[3];
        bind(sig_describe, args, nargs, kwnames, a);
        return describe_impl(a[0], a[1], a[2]);
    });
}
Signature sig_describe_speed{"describe_speed", {"outcome", "username", "router", "rate"}, 4};
PyObject* describe_speed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[4];
        bind(sig_describe_speed, args, nargs, kwnames, a);
        return describe_speed_impl(a[0], a[1], a[2], a[3]);
    });
}
Signature sig_suspension{"suspension_summary", {"username", "results", "applied"}, 3};
PyObject* suspension_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[3];
        bind(sig_suspension, args, nargs, kwnames, a);
        return suspension_summary_impl(a[0], a[1], a[2]);
    });
}
Signature sig_speed{"speed_summary", {"headline", "rate", "results", "next_login", "applied"}, 5};
PyObject* speed_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[5];
        bind(sig_speed, args, nargs, kwnames, a);
        return speed_summary_impl(a[0], a[1], a[2], a[3], a[4]);
    });
}
Signature sig_sessions{"_sessions", {"n"}, 1};
PyObject* sessions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> py::object {
        PyObject* a[1];
        bind(sig_sessions, args, nargs, kwnames, a);
        return sessions_text(a[0]);
    });
}

// ---------------------------------------------------------------------------------------------
// Registration

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The first line of each doc is the signature inspect.signature() reads.
PyMethodDef g_methods[] = {
    {"build_disconnect", FASTCALL(build_disconnect), kFlags,
     "build_disconnect(identifier, secret, user_name=None, session_id=None, framed_ip=None, nas_ip=None, "
     "message_authenticator=True)\n--\n\nThe Disconnect-Request datagram for one session."},
    {"build_coa", FASTCALL(build_coa), kFlags,
     "build_coa(identifier, secret, rate_limit, user_name=None, session_id=None, framed_ip=None, nas_ip=None, "
     "message_authenticator=True)\n--\n\nThe CoA-Request datagram that sets a session's rate limit."},
    {"_build", FASTCALL(build), kFlags,
     "_build(code, identifier, secret, change, user_name, session_id, framed_ip, nas_ip, message_authenticator=True)"
     "\n--\n\nA request: the session attributes, then change, then the Message-Authenticator and the seal."},
    {"_attr", FASTCALL(attr), kFlags, "_attr(kind, value)\n--\n\nOne attribute: type, length, value."},
    {"_vsa", FASTCALL(vsa), kFlags, "_vsa(vendor, kind, value)\n--\n\nA Vendor-Specific attribute with one sub-attribute."},
    {"parse_reply", FASTCALL(parse_reply), kFlags,
     "parse_reply(data, request, secret)\n--\n\n(code, cause) of a verified answer to request; BadReply otherwise."},
    {"_attributes", FASTCALL(attributes), kFlags,
     "_attributes(data)\n--\n\nThe (type, offset, value) triples of a reply's attributes."},
    {"_exchange", FASTCALL(exchange), kFlags,
     "_exchange(request, host, secret, port, timeout, attempts)\n--\n\nSends request to the router and condenses what "
     "happens into an outcome record."},
    {"disconnect", FASTCALL(disconnect), kFlags,
     "disconnect(host, secret, port=3799, timeout=3.0, attempts=2, identifier=None, message_authenticator=True, "
     "**session)\n--\n\nEnds a session on a router; returns the outcome record."},
    {"change_speed", FASTCALL(change_speed), kFlags,
     "change_speed(host, secret, rate_limit, port=3799, timeout=3.0, attempts=2, identifier=None, "
     "message_authenticator=True, **session)\n--\n\nChanges a live session's rate limit; returns the outcome record."},
    {"_refused_as_malformed", FASTCALL(refused_as_malformed), kFlags,
     "_refused_as_malformed(outcome)\n--\n\nWhether the router refused the request with Error-Cause 401 or 404."},
    {"describe", FASTCALL(describe), kFlags, "describe(outcome, username, router)\n--\n\n(ok, text) for one disconnect."},
    {"describe_speed", FASTCALL(describe_speed), kFlags,
     "describe_speed(outcome, username, router, rate)\n--\n\n(ok, text) for one speed change."},
    {"suspension_summary", FASTCALL(suspension_summary), kFlags,
     "suspension_summary(username, results, applied)\n--\n\n(ok, text) after a subscriber was suspended."},
    {"speed_summary", FASTCALL(speed_summary), kFlags,
     "speed_summary(headline, rate, results, next_login, applied)\n--\n\n(ok, text) after a new speed was applied."},
    {"_sessions", FASTCALL(sessions), kFlags, "_sessions(n)\n--\n\n\"1 live session\" or \"%d live sessions\"."},
    {nullptr, nullptr, 0, nullptr},
};

Signature* g_signatures[] = {&sig_build_disconnect, &sig_build_coa, &sig_build,      &sig_attr,          &sig_vsa,
                             &sig_parse_reply,      &sig_attributes, &sig_exchange,  &sig_refused,       &sig_disconnect,
                             &sig_change_speed,     &sig_describe,   &sig_describe_speed, &sig_suspension, &sig_speed,
                             &sig_sessions};

PyObject* leak(py::object o) { return o.release().ptr(); }

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("DISCONNECT_REQUEST") = rad::kDisconnectRequest;
    m.attr("DISCONNECT_ACK") = rad::kDisconnectAck;
    m.attr("DISCONNECT_NAK") = rad::kDisconnectNak;
    m.attr("COA_REQUEST") = rad::kCoaRequest;
    m.attr("COA_ACK") = rad::kCoaAck;
    m.attr("COA_NAK") = rad::kCoaNak;
    py::dict answers;
    answers[py::int_(rad::kDisconnectRequest)] = py::make_tuple(rad::kDisconnectAck, rad::kDisconnectNak);
    answers[py::int_(rad::kCoaRequest)] = py::make_tuple(rad::kCoaAck, rad::kCoaNak);
    m.attr("ANSWERS") = answers;
    m.attr("COA_PORT") = rad::kCoaPort;
    m.attr("TIMEOUT") = py::float_(3.0);
    m.attr("ATTEMPTS") = 2;
    m.attr("USER_NAME") = rad::kUserName;
    m.attr("NAS_IP_ADDRESS") = rad::kNasIpAddress;
    m.attr("FRAMED_IP_ADDRESS") = rad::kFramedIpAddress;
    m.attr("VENDOR_SPECIFIC") = rad::kVendorSpecific;
    m.attr("ACCT_SESSION_ID") = rad::kAcctSessionId;
    m.attr("MESSAGE_AUTHENTICATOR") = rad::kMessageAuthenticator;
    m.attr("ERROR_CAUSE") = rad::kErrorCause;
    m.attr("MIKROTIK_VENDOR") = rad::kMikrotikVendor;
    m.attr("MIKROTIK_RATE_LIMIT") = rad::kMikrotikRateLimit;
    py::dict causes;
    for (const auto& e : rad::error_cause_texts()) causes[py::int_(e.cause)] = py::str(e.text);
    m.attr("ERROR_CAUSES") = causes;

    glue::exception(m, "BadReply", BadReply);

    g_module_dict = PyModule_GetDict(m.ptr());
    // The defaults of port, timeout and attempts are the constants' values at load.
    PyObject* port = leak(m.attr("COA_PORT"));
    PyObject* timeout = leak(m.attr("TIMEOUT"));
    PyObject* attempts = leak(m.attr("ATTEMPTS"));
    for (Signature* sig : g_signatures) {
        sig->interned.clear();
        sig->defaults.assign(sig->params.size(), nullptr);
        for (std::size_t i = 0; i < sig->params.size(); ++i) {
            PyObject* name = PyUnicode_InternFromString(sig->params[i]);
            if (!name) throw py::error_already_set();
            sig->interned.push_back(name);
            std::string_view p = sig->params[i];
            if (static_cast<int>(i) < sig->required) continue;
            if (p == "port") sig->defaults[i] = port;
            else if (p == "timeout") sig->defaults[i] = timeout;
            else if (p == "attempts") sig->defaults[i] = attempts;
            else if (p == "message_authenticator") sig->defaults[i] = Py_True;
            else sig->defaults[i] = Py_None;
        }
    }
    if (PyModule_AddFunctions(m.ptr(), g_methods) < 0) throw py::error_already_set();
    for (Own* own : {&own_attr, &own_vsa, &own_build, &own_attributes}) {
        own->interned = PyUnicode_InternFromString(own->name);
        own->original = leak(m.attr(own->name));
    }
}
