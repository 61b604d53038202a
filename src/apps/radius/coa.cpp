// apps.radius.coa: the RADIUS dynamic-authorization client (RFC 5176). Builds Disconnect- and
// CoA-Requests, exchanges them with a router over UDP, verifies the answer and words the
// outcome for staff.
//
// Packets and wording are core::radius; this file converts arguments and talks to Python. The
// functions are fast-call functions (glue/fast.hpp), since building a packet costs less than
// pybind11's dispatcher would. Calls between them look the callee up on the module at call
// time, so a patched `_exchange`, `_attr` or `_attributes` is seen; while the attribute is still
// the function defined here, the C++ runs directly.
#include <glue/fast.hpp>
#include <glue/glue.hpp>

#include "core/radius/packet.hpp"
#include "core/radius/wording.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rad = core::radius;
namespace fast = glue::fast;

namespace {

// These handles are shared by the functions below. The Lazy ones stand for host objects named as
// "module:attribute", while the Late and fast::Attr ones further down are read at the time of the
// call. A top-level call runs through them: builder, then _exchange, which calls parse_reply, and
// the outcome record that comes back is what the wording functions read.
glue::Lazy IPv4Address{"ipaddress:IPv4Address"};
glue::Lazy struct_pack{"struct:pack"};
glue::Lazy AF_INET{"socket:AF_INET"};
glue::Lazy SOCK_DGRAM{"socket:SOCK_DGRAM"};
// Has no source name because the class is made by this module: GLUE_MODULE fills it through
// glue::exception. Raising it and matching it both go through this one handle.
glue::Lazy BadReply;
// The host's socket module (its errors carry the platform's texts, and it releases the GIL while
// it waits) and random source, looked up per call so that a test can stand in for them.
glue::Late socket_cls{"socket:socket"};
glue::Late urandom{"os:urandom"};
// The strings are the Python names registered in GLUE_MODULE, underscores included, so renaming a
// function there means renaming it here too.
fast::Attr ANSWERS{"ANSWERS"}, ERROR_CAUSES{"ERROR_CAUSES"}, COA_PORT{"COA_PORT"}, DISCONNECT_ACK{"DISCONNECT_ACK"},
    COA_ACK{"COA_ACK"}, parse_reply_now{"parse_reply"}, exchange_now{"_exchange"}, refused_now{"_refused_as_malformed"},
    build_disconnect_now{"build_disconnect"}, build_coa_now{"build_coa"};

// ---------------------------------------------------------------------------------------------
// Conversions

// A builder's refusal as the ValueError that carries it; `type` fills a too-long text.
[[noreturn]] void refuse(rad::BuildError e, py::handle type) {
    const char* text = rad::message(e);
    // Python's % operator fails when an argument is left over, so the formatting is done just for
    // texts that have a %d to fill.
    if (std::string_view(text).find("%d") != std::string_view::npos) glue::raise(py::handle(PyExc_ValueError), glue::pct(text, type));
    throw py::value_error(text);
}
inline void check(rad::BuildError e, int type = 0) {
    // The Python int for the attribute type is made on failure alone, so a successful step costs
    // one comparison.
    if (e != rad::BuildError::none) refuse(e, py::int_(type));
}

rad::Bytes need_secret(py::handle o) {
    // A secret of another type, a str for instance, gets the same message as an empty one. The
    // view returned below points into the bytes object, which the caller has to keep alive while
    // using it.
    if (!PyBytes_Check(o.ptr()) || PyBytes_GET_SIZE(o.ptr()) == 0) throw py::value_error(rad::message(rad::BuildError::no_secret));
    return fast::bytes_view(o, "the shared secret");
}

// The rate limit as its ASCII bytes; a character outside ASCII fails with the encoder's error.
rad::Bytes need_ascii(py::handle rate) {
    PyObject* r = rate.ptr();
    if (!PyUnicode_Check(r)) throw py::type_error(std::string("the rate limit must be text, not ") + Py_TYPE(r)->tp_name);
    if (!PyUnicode_IS_ASCII(r)) {
        // Called for the UnicodeEncodeError it raises, which names the offending character and its
        // position. The throw after it covers a str subclass whose own encode() returns normally.
        rate.attr("encode")("ascii");
        throw py::value_error("the rate limit must be ASCII");
    }
    // An ASCII str is stored one byte per character, so its storage can be read as bytes without a
    // copy. The view lasts as long as the str does.
    return {static_cast<const std::uint8_t*>(PyUnicode_DATA(r)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(r))};
}

// A str argument as its UTF-8 bytes: an ASCII str's own characters read in place (they are its
// UTF-8), any other str through fast::text_view (which raises what str.encode() raises).
inline rad::Bytes utf8_of(py::handle o, const char* what) {
    PyObject* p = o.ptr();
    // Subclasses and strings with a character outside ASCII take the slower path below.
    if (PyUnicode_CheckExact(p) && PyUnicode_IS_COMPACT_ASCII(p))
        return {static_cast<const std::uint8_t*>(PyUnicode_DATA(p)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(p))};
    return fast::text_view(o, what);
}

// An IPv4 address packed to 4 bytes in `out`. Dotted-quad text is read here; anything else (or
// text that fails the strict reading) goes to the host's parser, which packs it or raises its error.
rad::Bytes pack_ipv4(py::handle o, std::uint8_t out[4]) {
    // The common case avoids creating an IPv4Address object. Text that the core's reader turns
    // down is not an error yet: the host's parser has the last word and supplies the exception.
    if (PyUnicode_CheckExact(o.ptr())) {
        rad::Bytes text = utf8_of(o, "an address");
        if (rad::parse_ipv4({reinterpret_cast<const char*>(text.data()), text.size()}, out)) return {out, 4};
    }
    // This also accepts what the ipaddress module accepts besides text: the integer 167772161 is
    // 0x0A000001 and packs to the bytes 10, 0, 0, 1.
    py::bytes packed = IPv4Address(o).attr("packed");
    // Copied because the packed object dies when this function returns, while the returned view
    // has to outlast it. The view points into the caller's buffer.
    std::memcpy(out, std::string_view(packed).data(), 4);
    return {out, 4};
}

// A sentence pair back to Python.
py::object said(const rad::Said& s) { return py::make_tuple(py::bool_(s.ok), glue::from_utf8(s.text)); }

// ---------------------------------------------------------------------------------------------
// Building (Disconnect-Request and CoA-Request)

py::object attr(py::handle kind, py::handle value) {
    rad::Bytes v = fast::bytes_view(value, "an attribute value");
    // Tested before the type's range, so a value that is too long is reported first, even when the
    // kind is out of range as well.
    if (v.size() > rad::kMaxValue) refuse(rad::BuildError::attribute_too_long, kind);
    const auto type = static_cast<std::uint8_t>(fast::uint_in(kind, 255, "an attribute type"));
    py::object out;
    // The bytes object is created at its final size, the value plus 2 for the type and length
    // bytes, and filled in place. A 4-byte address makes a 6-byte attribute.
    rad::put_attr(fast::new_bytes(out, v.size() + 2), type, v);
    return out;
}

// A replaced module._attr as the core's attribute hook; what it returned stays alive here.
struct ReplacedAttr {
    py::object fn;
    // The core gets views into these objects, so each result is stored before its view is handed
    // out. vsa() also returns the first one as it is.
    py::object kept[4];
    std::size_t count = 0;
    rad::AttrHook hook{*this};
    rad::Bytes operator()(std::uint8_t type, rad::Bytes value) {
        py::object r = fn(type, fast::to_bytes(value));
        // Tested here so that a replacement returning something else fails with a message that
        // names _attr, not somewhere inside the core.
        if (!PyBytes_Check(r.ptr())) throw py::type_error("_attr() must return bytes");
        kept[count] = std::move(r);
        return fast::bytes_view(kept[count++], "_attr()'s result");
    }
    // The hook while module._attr is replaced, else none (the core's own encoder).
    const rad::AttrHook* now() {
        // Asked once for each request or vendor attribute, so one packet does not mix the built-in
        // encoder with a replacement installed midway. The pointer returned leads into this
        // object, which must therefore outlive the core's use of it.
        if (!fast::replaced<&attr>()) return nullptr;
        fn = fast::current<&attr>();
        return &hook;
    }
};

// A Vendor-Specific attribute with one sub-attribute, written to buf (kVsaSize bytes) or made by
// a replaced _attr, which gets the payload as it would from Python.
rad::Bytes vendor_attribute(std::uint8_t* buf, unsigned long vendor, unsigned long kind, rad::Bytes value,
                            ReplacedAttr& replaced) {
    rad::Bytes out;
    // The narrowing casts lose nothing: vsa() has passed both numbers through uint_in with the
    // matching bounds, and build_coa() passes constants.
    rad::BuildError e = rad::encode_vsa(buf, static_cast<std::uint32_t>(vendor), static_cast<std::uint8_t>(kind), value,
                                        replaced.now(), out);
    if (e == rad::BuildError::vendor_length_overflow)
        struct_pack("!IBB", vendor, kind, value.size() + 2);  // raises the error packing that header raises
    // Refuses the other errors, and this one too should the pack above return. The number given is
    // the outer attribute's type, not the vendor's own.
    check(e, rad::kVendorSpecific);
    return out;
}

py::object vsa(py::handle vendor, py::handle kind, py::handle value) {
    const unsigned long number = fast::uint_in(vendor, 0xffffffffUL, "the vendor number");
    const unsigned long type = fast::uint_in(kind, 255, "the vendor attribute type");
    rad::Bytes v = fast::bytes_view(value, "a vendor attribute value");
    std::uint8_t buf[rad::kVsaSize];
    ReplacedAttr replaced;
    rad::Bytes out = vendor_attribute(buf, number, type, v, replaced);
    // A replacement's result is returned as the very object it made. Otherwise the view leads into
    // the local buf, so it is copied into a bytes object before buf goes away.
    return replaced.count ? replaced.kept[0] : py::object(fast::to_bytes(out));
}

// The session details a request names, as given.
struct Session {
    py::handle user_name, session_id, framed_ip, nas_ip;
};

// A request: the session attributes in their order, through a replaced _attr when there is
// one, then `change` (which must stay valid during the call).
py::object build_request(std::uint8_t code, py::handle identifier, py::handle secret, rad::Bytes change,
                         const Session& s, py::handle ma) {
    // First of the checks, so a missing secret is reported ahead of problems with the session
    // details.
    rad::Bytes key = need_secret(secret);
    ReplacedAttr replaced;
    rad::Request request(replaced.now());
    // The type is passed on to check so that the message for a text that is too long can name the
    // attribute.
    auto add = [&](std::uint8_t type, rad::Bytes value) { check(request.add(type, value), type); };
    // One buffer per address, both alive until finish has run. Sharing one would let the second
    // address overwrite bytes that the first view still points at.
    std::uint8_t framed[4], nas[4];
    // None and "" both count as not given, so the attribute is left out instead of being sent
    // empty. The order of these four lines is the order in the packet.
    if (fast::truthy(s.user_name)) add(rad::kUserName, utf8_of(s.user_name, "the user name"));
    if (fast::truthy(s.session_id)) add(rad::kAcctSessionId, utf8_of(s.session_id, "the session id"));
    if (fast::truthy(s.framed_ip)) add(rad::kFramedIpAddress, pack_ipv4(s.framed_ip, framed));
    if (fast::truthy(s.nas_ip)) add(rad::kNasIpAddress, pack_ipv4(s.nas_ip, nas));
    // Looks at what was added above, so it has to follow the four adds. Its refusal comes before
    // any complaint about the identifier.
    check(request.named());
    const auto id = static_cast<std::uint8_t>(fast::uint_in(identifier, 255, "the identifier"));
    const bool with_ma = fast::truthy(ma);
    py::object out;
    // The core asks for the buffer when it knows the packet's size n, and writes straight into the
    // Python bytes object. That object stays in out and is returned without another copy.
    check(request.finish(code, id, key, change, with_ma, [&](std::size_t n) { return fast::new_bytes(out, n); }));
    return out;
}

py::object build(py::handle code, py::handle identifier, py::handle secret, py::handle change, py::handle user_name,
                 py::handle session_id, py::handle framed_ip, py::handle nas_ip, py::handle ma) {
    // build_request tests the secret again. Testing it here as well puts a missing secret ahead of
    // a bad packet code or change in the order of errors.
    need_secret(secret);
    const auto kind = static_cast<std::uint8_t>(fast::uint_in(code, 255, "the packet code"));
    return build_request(kind, identifier, secret, fast::bytes_view(change, "the change"),
                         {user_name, session_id, framed_ip, nas_ip}, ma);
}

// build_disconnect and build_coa hand over to _build, directly unless it was replaced.
py::object call_build(std::uint8_t code, py::handle identifier, py::handle secret, rad::Bytes change, const Session& s,
                      py::handle ma) {
    // A replacement receives what a Python caller would pass, so the change is copied into a bytes
    // object of its own. The direct path passes the view on without copying.
    if (fast::replaced<&build>())
        return fast::current<&build>()(code, identifier, secret, fast::to_bytes(change), s.user_name, s.session_id,
                                       s.framed_ip, s.nas_ip, ma);
    return build_request(code, identifier, secret, change, s, ma);
}

py::object build_disconnect(py::handle identifier, py::handle secret, py::handle user_name, py::handle session_id,
                            py::handle framed_ip, py::handle nas_ip, py::handle ma) {
    // A disconnect carries nothing beyond the session attributes, hence the empty change.
    return call_build(rad::kDisconnectRequest, identifier, secret, {}, {user_name, session_id, framed_ip, nas_ip}, ma);
}

py::object build_coa(py::handle identifier, py::handle secret, py::handle rate_limit, py::handle user_name,
                     py::handle session_id, py::handle framed_ip, py::handle nas_ip, py::handle ma) {
    // Comes before the secret is looked at, so a call lacking both is told about the rate. None
    // and "" count as missing alike.
    if (!fast::truthy(rate_limit)) throw py::value_error(rad::message(rad::BuildError::no_rate));
    rad::Bytes rate = need_ascii(rate_limit), change;
    std::uint8_t buf[rad::kVsaSize];
    ReplacedAttr replaced;
    // made, buf and replaced are declared out here because change may point into one of the three,
    // and it has to stay valid until call_build returns.
    py::object made;
    if (fast::replaced<&vsa>()) {
        made = fast::current<&vsa>()(rad::kMikrotikVendor, rad::kMikrotikRateLimit, fast::to_bytes(rate));
        change = fast::bytes_view(made, "_vsa()'s result");
    } else {
        // With _vsa in place, a replaced _attr is still honoured, since vendor_attribute asks for
        // the hook itself.
        change = vendor_attribute(buf, rad::kMikrotikVendor, rad::kMikrotikRateLimit, rate, replaced);
    }
    return call_build(rad::kCoaRequest, identifier, secret, change, {user_name, session_id, framed_ip, nas_ip}, ma);
}

// ---------------------------------------------------------------------------------------------
// Reply verification

py::object attributes(py::handle data) {
    py::list out;
    rad::ReplyError e = rad::walk_attributes(fast::bytes_view(data, "the reply"), [&](std::uint8_t type, std::size_t off, rad::Bytes value) {
        // The value is copied because the view leads into the caller's data. The offset is kept so
        // that a caller can find the attribute again in the datagram.
        out.append(py::make_tuple(type, off, fast::to_bytes(value)));
    });
    // Triples gathered before the fault are dropped with the list: a reply that cannot be walked
    // to its end gives an exception, not a partial result.
    if (e != rad::ReplyError::none) glue::raise(BadReply, rad::message(e));
    return out;
}

// A replaced module._attributes as the core's attribute walk: of its (type, offset, value)
// triples, the verifier reads the Message-Authenticators and the Error-Causes.
struct ReplacedWalk {
    py::object fn;
    // The views in listed point into bytes objects owned by these tuples. Dropping a tuple would
    // leave its view dangling, so the two vectors grow together.
    std::vector<py::tuple> kept{};
    std::vector<rad::Attribute> listed{};
    rad::ReplyError operator()(rad::Bytes reply, std::span<const rad::Attribute>& out) {
        for (py::handle entry : py::list(fn(fast::to_bytes(reply)))) {
            py::tuple t(py::reinterpret_borrow<py::object>(entry));
            py::object type = t[0];
            if (glue::eq(type, py::int_(rad::kMessageAuthenticator)))
                listed.push_back({rad::kMessageAuthenticator, fast::uint_in(t[1], ~0UL, "an attribute offset"),
                                  fast::bytes_view(t[2], "an attribute value")});
            else if (glue::eq(type, py::int_(rad::kErrorCause)))
                listed.push_back({rad::kErrorCause, 0, fast::bytes_view(t[2], "an attribute value")});
            else
                continue;
            kept.push_back(std::move(t));
        }
        // The span points into listed, so this object has to live until the verification that uses
        // it is over.
        out = listed;
        return rad::ReplyError::none;
    }
};

// Whether `code` is among ANSWERS[request code], reading the module's ANSWERS now.
bool answers_request(std::uint8_t request_code, std::uint8_t code) {
    py::object table = ANSWERS.get(), pair;
    py::int_ key(request_code);
    // A plain dict is looked up through the C API, where a missing key is a null result with no
    // error set. Another kind of mapping is asked through its get method, with an empty tuple as
    // the default, and so also answers false for an unknown request code.
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (!v) return false;
        // The lookup lends its reference. Taking one here keeps the pair alive while the
        // membership test runs, which may call Python code.
        pair = py::reinterpret_borrow<py::object>(v);
    } else {
        pair = table.attr("get")(key, py::tuple());
    }
    // Gives 1, 0 or -1, where -1 means that a comparison raised.
    int r = PySequence_Contains(pair.ptr(), py::int_(code).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object parse_reply(py::handle data, py::handle request, py::handle secret) {
    rad::Bytes d = fast::bytes_view(data, "the reply"), req = fast::bytes_view(request, "the request"),
               key = fast::bytes_view(secret, "the shared secret");
    // Besides reporting a wrong argument early, this makes the read of req[0] below valid.
    if (req.size() < rad::kHeaderSize) throw py::value_error("the request must be a whole request datagram");
    rad::Reply reply;
    rad::ReplyError e;
    if (fast::replaced<&attributes>()) {
        // A replaced _attributes takes over the walk alone; the checks on the reply stay with the
        // core.
        ReplacedWalk walk{fast::current<&attributes>()};
        e = rad::verify_reply(d, req, key, rad::AttributeWalk(walk), reply);
    } else {
        e = rad::verify_reply(d, req, key, reply);
    }
    if (e != rad::ReplyError::none) glue::raise(BadReply, rad::message(e));
    // A reply can verify and still be of the wrong kind, such as a COA_ACK to a
    // Disconnect-Request. It is tested last, so the code named in the message comes from a
    // verified reply.
    if (!answers_request(req[0], reply.code)) glue::raise(BadReply, glue::pct(rad::message(rad::ReplyError::not_an_answer), reply.code));
    // The cause is None when the reply carried no Error-Cause, which keeps a missing cause apart
    // from a cause of 0.
    return py::make_tuple(reply.code, reply.has_cause ? py::object(py::int_(reply.cause)) : py::object(py::none()));
}

// ---------------------------------------------------------------------------------------------
// The exchange with the router

py::dict outcome(const char* status, py::object cause, py::object detail) {
    return py::dict(py::arg("status") = status, py::arg("cause") = std::move(cause), py::arg("detail") = std::move(detail));
}

py::object exchange(py::handle request, py::handle host, py::handle secret, py::handle port, py::handle timeout,
                    py::handle attempts) {
    py::object sock = socket_cls(AF_INET, SOCK_DGRAM);
    // The body is a lambda, so its returns end the exchange but still pass through glue::with.
    return glue::with(sock, [&]() -> py::object {
        sock.attr("settimeout")(timeout);
        try {
            // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other
            // addresses are not delivered, and a closed port can show up as a refused connection
            // on a later send or receive.
            sock.attr("connect")(py::make_tuple(host, port));
        } catch (py::error_already_set& e) {
            // A host name that does not resolve ends up here too, since socket's resolver error is
            // an OSError. Other exceptions, such as a TypeError for a bad port, are passed on.
            if (!e.matches(PyExc_OSError)) throw;
            return outcome("no_answer", py::none(), glue::pct("could not reach it (%s)", e.value()));
        }
        // Holds the reason of the latest reply that failed verification. A timeout leaves it as it
        // is, so a bad reply followed by silence still ends as "bad_reply".
        py::object remembered = py::str("");
        // Python's own range decides what attempts may be: a float raises TypeError, and zero or
        // less sends nothing and goes straight to the outcome after the loop.
        py::object range = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyRange_Type))(attempts);
        for (py::handle _ : range) {
            (void)_;
            py::object data, answer;
            try {
                // The same datagram goes out on each attempt, identifier included, so a late
                // answer to an earlier attempt still verifies.
                sock.attr("send")(request);
                data = sock.attr("recv")(rad::kReceiveSize);
            } catch (py::error_already_set& e) {
                // TimeoutError and the two connection errors are all subclasses of OSError.
                // Testing OSError first would swallow them and end the retries at the first
                // timeout.
                if (e.matches(PyExc_TimeoutError)) continue;
                if (e.matches(PyExc_ConnectionRefusedError) || e.matches(PyExc_ConnectionResetError))
                    return outcome("no_answer", py::none(), glue::pct("nothing is listening for disconnect requests on port %d", port));
                if (e.matches(PyExc_OSError)) return outcome("no_answer", py::none(), glue::pct("could not reach it (%s)", e.value()));
                throw;
            }
            try {
                answer = parse_reply_now(data, request, secret);
            } catch (py::error_already_set& e) {
                // A reply that does not verify uses up this attempt and the request is sent again.
                // Errors other than BadReply, such as a ValueError about the request, are not the
                // router's doing and go to the caller.
                if (!e.matches(BadReply)) throw;
                remembered = py::str(e.value());
                continue;
            }
            py::object code = glue::item(answer, 0), cause = glue::item(answer, 1);
            // Either acknowledgement counts as done, because parse_reply has already matched the
            // code to the request.
            if (glue::eq(code, DISCONNECT_ACK.get()) || glue::eq(code, COA_ACK.get())) return outcome("done", cause, py::str(""));
            // A refusal without an Error-Cause looks up None, finds no text and gets an empty
            // detail, as does a cause the table does not know.
            py::object text = ERROR_CAUSES.attr("get")(cause);
            return outcome("refused", cause, text.is_none() ? py::object(py::str("")) : text);
        }
        if (fast::truthy(remembered)) return outcome("bad_reply", py::none(), remembered);
        // Multiplied by Python, so ints and floats both work. A timeout of 3.0 with 2 attempts
        // gives 6.0, which %g writes as "no reply within 6 seconds".
        py::object total = py::reinterpret_steal<py::object>(PyNumber_Multiply(timeout.ptr(), attempts.ptr()));
        if (!total) throw py::error_already_set();
        return outcome("no_answer", py::none(), glue::pct("no reply within %g seconds", total));
    });
}

py::object refused_as_malformed(py::handle outcome) {
    py::object get = outcome.attr("get");
    // For another status the cause is not read at all. A refusal whose cause is None equals
    // neither number and gives False.
    if (!glue::eq(get("status"), py::str("refused"))) return py::bool_(false);
    py::object cause = get("cause");
    return py::bool_(glue::eq(cause, py::int_(401)) || glue::eq(cause, py::int_(404)));
}

// disconnect and change_speed: build, exchange, and once more without a Message-Authenticator
// when an authentic answer refused the request as malformed (Error-Cause 401 or 404).
py::object request_with_resend(const fast::Attr& builder, py::handle rate, py::handle host, py::handle secret,
                               py::handle port, py::handle timeout, py::handle attempts, py::handle identifier,
                               py::handle ma, const py::dict& session) {
    // One random byte, 0 to 255. The cast matters where char is signed: the byte 0xC8 would
    // otherwise become -56 instead of 200, and the builder would be given a negative identifier.
    auto random_identifier = [] { return py::int_(static_cast<std::uint8_t>(std::string_view(py::bytes(urandom(1)))[0])); };
    auto build_with = [&](py::handle id, py::handle with_ma) {
        py::dict kw;
        // This keyword has to match the parameter name in the builders' signatures at the end of
        // the file. The session's names are passed on unread, so it is the builder that meets an
        // unknown one.
        kw["message_authenticator"] = with_ma;
        for (auto item : session) kw[item.first] = item.second;
        // Tests for a null handle, not for Python truth. A rate of None or "" is still handed to
        // build_coa, which refuses it, and is not mistaken for a disconnect.
        return rate ? builder(id, secret, rate, **kw) : builder(id, secret, **kw);
    };
    // Compared with None because 0 is a valid identifier.
    py::object first_id = identifier.is_none() ? random_identifier() : py::reinterpret_borrow<py::object>(identifier);
    py::object first = exchange_now(build_with(first_id, ma), host, secret, port, timeout, attempts);
    // No second request if the first already went without a Message-Authenticator, and none after
    // silence or a bad reply.
    if (!fast::truthy(ma) || !fast::truthy(refused_now(first))) return first;
    // The packet differs from the first, so it takes a fresh identifier even when the caller chose
    // one. Under the old one a router could treat it as a repeat and answer as before.
    py::object second = exchange_now(build_with(random_identifier(), py::bool_(false)), host, secret, port, timeout, attempts);
    // Set whatever the second outcome is. The first outcome is dropped, so this key is what tells
    // the caller that a resend took place.
    second[py::str("without_message_authenticator")] = py::bool_(true);
    return second;
}

py::object disconnect(py::handle host, py::handle secret, py::handle port, py::handle timeout, py::handle attempts,
                      py::handle identifier, py::handle ma, py::dict session) {
    // The empty handle in the rate's place marks the call as a disconnect.
    return request_with_resend(build_disconnect_now, {}, host, secret, port, timeout, attempts, identifier, ma, session);
}

py::object change_speed(py::handle host, py::handle secret, py::handle rate_limit, py::handle port, py::handle timeout,
                        py::handle attempts, py::handle identifier, py::handle ma, py::dict session) {
    return request_with_resend(build_coa_now, rate_limit, host, secret, port, timeout, attempts, identifier, ma, session);
}

// ---------------------------------------------------------------------------------------------
// Wording for staff: the texts go in as Python's str() writes them, the sentences are the core's.

// An outcome record as the sentences read it: `status` must be there (KeyError otherwise);
// `cause` and `detail` are read when the sentence for that status uses them.
rad::Outcome read_outcome(py::handle outcome) {
    rad::Outcome o;
    // The subscript raises KeyError for a missing status, while get gives None for a missing cause
    // or detail.
    py::object status = py::reinterpret_borrow<py::object>(outcome)[py::str("status")], get = outcome.attr("get");
    if (glue::eq(status, py::str("done"))) {
        o.status = rad::Status::done;
    } else if (glue::eq(status, py::str("refused"))) {
        o.status = rad::Status::refused;
        py::object cause = get("cause");
        o.session_gone = glue::eq(cause, py::int_(503));
        // A cause of 503 has its own flag and skips the table. For another cause missing from the
        // table, reason stays empty.
        if (py::object text = o.session_gone ? py::none() : ERROR_CAUSES.attr("get")(cause); !text.is_none())
            o.reason = glue::str_utf8(text);
    } else {
        // "no_answer" falls under other, together with a status unknown here.
        o.status = glue::eq(status, py::str("bad_reply")) ? rad::Status::bad_reply : rad::Status::other;
        if (py::object detail = get("detail"); fast::truthy(detail)) o.detail = glue::str_utf8(detail);
    }
    return o;
}

py::object describe(py::handle outcome, py::handle username, py::handle router) {
    rad::Outcome o = read_outcome(outcome);
    // The port is read from the module just for the status whose sentence gets it; for the others
    // an empty string is passed.
    std::string port = o.status == rad::Status::other ? glue::str_utf8(COA_PORT.get()) : std::string();
    return said(rad::describe(o, glue::str_utf8(username), glue::str_utf8(router), port));
}

py::object describe_speed(py::handle outcome, py::handle username, py::handle router, py::handle rate) {
    return said(rad::describe_speed(read_outcome(outcome), glue::str_utf8(username), glue::str_utf8(router),
                                    glue::str_utf8(rate)));
}

// A number as Python's %d writes it, and whether it equals 0 and 1.
rad::Count count_of(py::handle n) {
    // The text and both comparisons are made by Python, so a count does not have to fit a C
    // integer type.
    return {glue::str_utf8(glue::pct("%d", n)), glue::eq(n, py::int_(0)), glue::eq(n, py::int_(1))};
}

[[noreturn]] void join_refuses(Py_ssize_t index, py::handle item) {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", index, Py_TYPE(item.ptr())->tp_name);
    throw py::error_already_set();
}

// The entries of `results`, read as `for ok, text in results` reads them; the text of a failed
// one must be a str, as " ".join takes it.
struct Entries {
    py::handle results;
    // Created at the first call, so results is not iterated before the core asks for an entry.
    py::object iter{};
    std::string text{};
    // Numbers the failed entries, not the whole list, since their texts are what gets joined. With
    // (True, "a"), (False, "b"), (False, 3), the complaint about the 3 names item 1.
    Py_ssize_t failed = 0;
    bool operator()(rad::Entry& e) {
        if (!iter) iter = py::iter(results);
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            // A null from PyIter_Next means either the end or an exception, and the error
            // indicator tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        std::vector<py::object> pair = glue::unpack(py::reinterpret_steal<py::object>(next), 2);
        e.ok = fast::truthy(pair[0]);
        // The text of a successful entry is not looked at, so it may be of another type.
        if (e.ok) return true;
        if (!PyUnicode_Check(pair[1].ptr())) join_refuses(failed, pair[1]);
        ++failed;
        // Stored in the struct, not in a local, so that e.text can refer to it after this call
        // returns. The next failed entry overwrites it.
        text = glue::utf8(pair[1]);
        e.text = text;
        return true;
    }
};

py::object suspension_summary(py::handle username, py::handle results, py::handle applied) {
    // Needs a length, so a generator is refused with a TypeError before anything is iterated.
    const std::size_t n = py::len(results);
    Entries entries{results};
    // With no results, applied is not even tested for truth, and the core is told false.
    return said(rad::suspension_summary(glue::str_utf8(username), n, n != 0 && fast::truthy(applied), entries));
}

py::object speed_summary(py::handle headline, py::handle rate, py::handle results, py::handle next_login,
                         py::handle applied) {
    // The sum is Python's, with next_login on the right: two results and a next_login of 1 give a
    // total of 3.
    py::object total = py::reinterpret_steal<py::object>(PyNumber_Add(py::int_(py::len(results)).ptr(), next_login.ptr()));
    if (!total) throw py::error_already_set();
    rad::Count all = count_of(total), later = count_of(next_login);
    // Named locals, because change is built from them and they have to last through the summary
    // call.
    const std::string head = glue::str_utf8(headline), rate_text = glue::str_utf8(rate);
    Entries entries{results};
    rad::SpeedChange change{head, rate_text, fast::truthy(rate), later, all, !all.zero && fast::truthy(applied)};
    rad::Said summary = rad::speed_summary(change, entries);
    // Checked after the summary so that a faulty entry in results raises first. The headline would
    // be the first string joined, hence index 0.
    if (change.applied && !PyUnicode_Check(headline.ptr())) join_refuses(0, headline);  // its sentences are joined as str
    return said(summary);
}

py::object sessions(py::handle n) { return glue::from_utf8(rad::sessions(count_of(n))); }

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    using Constant = std::pair<const char*, long>;
    // The first element spells out its type so that the compiler can deduce the list's element
    // type; the bare braces after it convert to the same pair.
    for (auto [name, value] : {Constant{"DISCONNECT_REQUEST", rad::kDisconnectRequest}, {"DISCONNECT_ACK", rad::kDisconnectAck},
                               {"DISCONNECT_NAK", rad::kDisconnectNak}, {"COA_REQUEST", rad::kCoaRequest},
                               {"COA_ACK", rad::kCoaAck}, {"COA_NAK", rad::kCoaNak}})
        m.attr(name) = value;
    // answers_request reads this table on each call, so a change made to it at run time takes
    // effect for the next reply.
    py::dict answers;
    answers[py::int_(rad::kDisconnectRequest)] = py::make_tuple(rad::kDisconnectAck, rad::kDisconnectNak);
    answers[py::int_(rad::kCoaRequest)] = py::make_tuple(rad::kCoaAck, rad::kCoaNak);
    m.attr("ANSWERS") = answers;
    m.attr("COA_PORT") = rad::kCoaPort;
    // With these two defaults a silent router is given up after two waits of 3 seconds.
    m.attr("TIMEOUT") = py::float_(3.0);
    m.attr("ATTEMPTS") = 2;
    for (auto [name, value] : {Constant{"USER_NAME", rad::kUserName}, {"NAS_IP_ADDRESS", rad::kNasIpAddress},
                               {"FRAMED_IP_ADDRESS", rad::kFramedIpAddress}, {"VENDOR_SPECIFIC", rad::kVendorSpecific},
                               {"ACCT_SESSION_ID", rad::kAcctSessionId}, {"MESSAGE_AUTHENTICATOR", rad::kMessageAuthenticator},
                               {"ERROR_CAUSE", rad::kErrorCause}, {"MIKROTIK_VENDOR", rad::kMikrotikVendor},
                               {"MIKROTIK_RATE_LIMIT", rad::kMikrotikRateLimit}})
        m.attr(name) = value;
    // Keyed by int, as parse_reply returns the cause, so the outcome's cause can be looked up
    // without conversion.
    py::dict causes;
    for (const auto& e : rad::error_cause_texts()) causes[py::int_(e.cause)] = py::str(e.text);
    m.attr("ERROR_CAUSES") = causes;
    // Fills the shared BadReply handle as well as the module attribute, so it belongs to module
    // set-up, before a reply can be refused.
    glue::exception(m, "BadReply", BadReply);

    using fast::def;
    // The parameter names are part of how the functions work together: request_with_resend passes
    // message_authenticator and the session details by keyword. They stand in the order of the C++
    // parameters.
    def<&build_disconnect>(m, "build_disconnect(identifier, secret, user_name=None, session_id=None, framed_ip=None, "
                              "nas_ip=None, message_authenticator=True)",
                           "The Disconnect-Request datagram for one session.");
    def<&build_coa>(m, "build_coa(identifier, secret, rate_limit, user_name=None, session_id=None, framed_ip=None, "
                       "nas_ip=None, message_authenticator=True)",
                    "The CoA-Request datagram that sets a session's rate limit.");
    def<&build>(m, "_build(code, identifier, secret, change, user_name, session_id, framed_ip, nas_ip, "
                   "message_authenticator=True)",
                "A request: the session attributes, then change, then the Message-Authenticator and the seal.");
    def<&attr>(m, "_attr(kind, value)", "One attribute: type, length, value.");
    def<&vsa>(m, "_vsa(vendor, kind, value)", "A Vendor-Specific attribute with one sub-attribute.");
    def<&parse_reply>(m, "parse_reply(data, request, secret)", "(code, cause) of a verified answer to request; BadReply otherwise.");
    def<&attributes>(m, "_attributes(data)", "The (type, offset, value) triples of a reply's attributes.");
    // The underscore name is the one exchange_now looks up, so a test can replace the network part
    // and leave the building and the resend rule at work.
    def<&exchange>(m, "_exchange(request, host, secret, port, timeout, attempts)",
                   "Sends request to the router and condenses what happens into an outcome record.");
    // Extra keywords are gathered in session and handed to the builder, which is how user_name,
    // session_id, framed_ip and nas_ip reach the packet.
    def<&disconnect>(m, "disconnect(host, secret, port=COA_PORT, timeout=TIMEOUT, attempts=ATTEMPTS, identifier=None, "
                        "message_authenticator=True, **session)",
                     "Ends a session on a router; returns the outcome record.");
    def<&change_speed>(m, "change_speed(host, secret, rate_limit, port=COA_PORT, timeout=TIMEOUT, attempts=ATTEMPTS, "
                          "identifier=None, message_authenticator=True, **session)",
                       "Changes a live session's rate limit; returns the outcome record.");
    def<&refused_as_malformed>(m, "_refused_as_malformed(outcome)",
                               "Whether the router refused the request with Error-Cause 401 or 404.");
    def<&describe>(m, "describe(outcome, username, router)", "(ok, text) for one disconnect.");
    def<&describe_speed>(m, "describe_speed(outcome, username, router, rate)", "(ok, text) for one speed change.");
    def<&suspension_summary>(m, "suspension_summary(username, results, applied)",
                             "(ok, text) after a subscriber was suspended.");
    def<&speed_summary>(m, "speed_summary(headline, rate, results, next_login, applied)",
                        "(ok, text) after a new speed was applied.");
    def<&sessions>(m, "_sessions(n)", "\"1 live session\" or \"%d live sessions\".");
}
