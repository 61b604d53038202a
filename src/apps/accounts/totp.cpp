// TOTP two-factor codes and recovery codes for staff sign-in.
//
// Secrets are base32 text read as Python's decoder reads it (lower case and a missing "="
// padding accepted, nothing else mapped), HOTP and TOTP with HMAC-SHA-1, and a typed code is
// accepted within one step either side of now. The arithmetic is core::totp; this file converts
// Python values with the interpreter's own rules: the time is divided by the step as Python
// numbers (floats, big integers and negative times floor as in Python), the clock is
// `time.time()` looked up at each call, and white space, digits, lower-casing and "letters or
// numbers" are the interpreter's Unicode tables.
//
// A typed code is compared in constant time, and a secret that decodes to no bytes is refused:
// its codes would follow from the time alone.
#include <glue/glue.hpp>
#include <glue/text.hpp>

#include "core/totp/totp.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace ct = core::totp;

glue::Late clock{"time:time"};
glue::Lazy Base32Error{"binascii:Error"};

constexpr long kDefaultStep = 30;
constexpr long kDefaultDigits = 6;
constexpr long kDefaultWindow = 1;
constexpr long kRecoveryCodeCount = 10;

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void require_text(py::handle h, const char* what) {
    if (!PyUnicode_Check(h.ptr())) throw py::type_error(std::string(what) + " must be text, not " + type_name(h));
}

std::size_t digit_count(py::handle digits) {
    Py_ssize_t n = glue::index_of(digits);
    if (n < 0) throw py::value_error("digits must not be negative");
    return static_cast<std::size_t>(n);
}

// The key bytes of a secret, with the decoder's errors: non-ASCII text, a character outside
// the alphabet, a bad length; and the refusal of a secret without bytes.
std::vector<std::uint8_t> key_of(py::handle secret) {
    require_text(secret, "the secret");
    if (!PyUnicode_IS_ASCII(secret.ptr())) throw py::value_error("string argument should contain only ASCII characters");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(secret.ptr(), &size);
    if (!data) throw py::error_already_set();
    std::vector<std::uint8_t> key;
    switch (ct::base32_decode(std::string_view(data, static_cast<std::size_t>(size)), key)) {
        case ct::Base32Error::none:
            break;
        case ct::Base32Error::non_base32:
            glue::raise(Base32Error, "Non-base32 digit found");
        case ct::Base32Error::padding:
            glue::raise(Base32Error, "Incorrect padding");
    }
    if (key.empty()) throw py::value_error("a totp secret is needed");
    return key;
}

// A counter that packs as an unsigned 64-bit integer.
std::uint64_t counter_of(py::handle counter) {
    py::object i = glue::steal(PyNumber_Index(counter.ptr()));
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
        if (small < 0) throw py::value_error("the counter must be between 0 and 2**64 - 1");
        return static_cast<std::uint64_t>(small);
    }
    if (overflow < 0) throw py::value_error("the counter must be between 0 and 2**64 - 1");
    unsigned long long big = PyLong_AsUnsignedLongLong(i.ptr());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("the counter must be between 0 and 2**64 - 1");
    }
    return big;
}

// A float or an int that converts to a float exactly, as Python's float arithmetic takes it.
std::optional<double> exact_float(py::handle h) {
    if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
    if (PyLong_CheckExact(h.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow == 0 && v > -(1LL << 53) && v < (1LL << 53)) return static_cast<double>(v);
        PyErr_Clear();
    }
    return std::nullopt;
}

// int(for_time // step): floor division with Python's number rules. A float time and a float
// or small int step (the clock's case) are divided here, exactly as Python divides them;
// everything else by the interpreter.
std::uint64_t counter_at(py::handle for_time, py::handle step) {
    if (PyFloat_CheckExact(for_time.ptr())) {
        if (auto s = exact_float(step))
            if (auto c = ct::counter_at(PyFloat_AS_DOUBLE(for_time.ptr()), *s)) return *c;
    }
    py::object q = glue::steal(PyNumber_FloorDivide(for_time.ptr(), step.ptr()));
    return counter_of(glue::steal(PyNumber_Long(q.ptr())));
}

py::str generate_secret(py::object length) {
    Py_ssize_t n = glue::index_of(length);
    if (n < 0) throw py::value_error("negative argument not allowed");
    const auto bytes = ct::random_bytes(static_cast<std::size_t>(n));
    return glue::to_str(ct::base32_encode(bytes));
}

py::str hotp(py::object secret, py::object counter, py::object digits) {
    const ct::HmacSha1 key(key_of(secret));
    return glue::to_str(ct::code_text(ct::hotp_value(key, counter_of(counter)), digit_count(digits)));
}

py::str get_totp_code(py::object secret, py::object for_time, py::object step, py::object digits) {
    if (for_time.is_none()) for_time = clock();
    const std::uint64_t counter = counter_at(for_time, step);
    const ct::HmacSha1 key(key_of(secret));
    return glue::to_str(ct::code_text(ct::hotp_value(key, counter), digit_count(digits)));
}

// The typed code without the white space around it, when it is all digits (of any script):
// its UTF-8 bytes, or std::nullopt when it is empty or holds anything else.
std::optional<std::string> typed_digits(py::handle code) {
    PyObject* s = code.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = n;
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (begin == end) return std::nullopt;
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(end - begin));
    for (Py_ssize_t i = begin; i < end; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISDIGIT(c)) return std::nullopt;
        // A digit of another script passes, but never equals a code: keep a byte that no code holds.
        ascii.push_back(c < 0x80 ? static_cast<char>(c) : '\xff');
    }
    return ascii;
}

bool verify_totp_code(py::object secret, py::object code, py::object step, py::object digits, py::object window) {
    if (code.is_none()) return false;
    require_text(code, "the code");
    if (PyUnicode_GET_LENGTH(code.ptr()) == 0) return false;
    const std::optional<std::string> typed = typed_digits(code);
    if (!typed) return false;

    py::object now = clock();
    const Py_ssize_t w = glue::index_of(window);
    // now + offset * step as Python computes it: with a float clock and a small whole step the
    // shift is an int that converts to a float exactly, so float addition here is the same.
    const std::optional<double> fast_step = PyFloat_CheckExact(now.ptr()) && PyLong_CheckExact(step.ptr())
                                                ? exact_float(step) : std::nullopt;
    const bool fast = fast_step && w < (1 << 20) && std::abs(*fast_step) < (1LL << 32);
    std::optional<ct::HmacSha1> key;
    std::size_t length = 0;
    for (Py_ssize_t offset = -w; offset <= w; ++offset) {
        std::optional<std::uint64_t> quick;
        if (fast)
            quick = ct::counter_at(PyFloat_AS_DOUBLE(now.ptr()) + static_cast<double>(offset) * *fast_step, *fast_step);
        std::uint64_t counter;
        if (quick) {
            counter = *quick;
        } else {
            py::object shift = glue::steal(PyNumber_Multiply(py::int_(offset).ptr(), step.ptr()));
            py::object moment = glue::steal(PyNumber_Add(now.ptr(), shift.ptr()));
            counter = counter_at(moment, step);
        }
        if (!key) {
            key.emplace(key_of(secret));
            length = digit_count(digits);
        }
        if (ct::equal_constant_time(ct::code_text(ct::hotp_value(*key, counter), length), *typed)) return true;
    }
    return false;
}

py::str provisioning_uri(py::object secret, py::object username, py::object issuer) {
    // str() of each value, encoded as UTF-8 strictly (a lone surrogate is an encoding error).
    const std::string issuer_text = std::string(py::str(issuer));
    const std::string label = issuer_text + ":" + std::string(py::str(username));
    std::string uri = "otpauth://totp/";
    ct::percent_encode(label, ct::Encoding::label, uri);
    uri += "?secret=";
    ct::percent_encode(std::string(py::str(secret)), ct::Encoding::query, uri);
    uri += "&issuer=";
    ct::percent_encode(issuer_text, ct::Encoding::query, uri);
    uri += "&algorithm=SHA1&digits=6&period=30";
    return glue::to_str(uri);
}

py::list generate_recovery_codes(py::object count) {
    py::list codes;
    const Py_ssize_t n = glue::index_of(count);
    if (n <= 0) return codes;
    for (const auto& code : ct::recovery_codes(static_cast<std::size_t>(n))) codes.append(glue::to_str(code));
    return codes;
}

py::str normalise_recovery_code(py::object code) {
    if (code.is_none()) return py::str("");
    require_text(code, "the recovery code");
    py::object lowered = code.attr("lower")();
    PyObject* s = lowered.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISALNUM(c)) kept.push_back(c);
    }
    return py::reinterpret_steal<py::str>(
        glue::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())))
            .release());
}

py::str hash_recovery_code(py::object code, py::object secret_key) {
    const py::str norm = normalise_recovery_code(code);
    if (PyUnicode_GET_LENGTH(norm.ptr()) == 0) return py::str("");
    require_text(secret_key, "the secret key");
    const std::string key = std::string(py::str(secret_key));
    const std::string message = std::string(norm);
    const auto bytes = [](const std::string& s) {
        return ct::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    return glue::to_str(ct::hmac_sha256_hex(bytes(key), bytes(message)));
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "TOTP two-factor codes (RFC 6238, HMAC-SHA-1) and recovery codes for staff sign-in.";
    m.attr("RECOVERY_CODE_COUNT") = py::int_(kRecoveryCodeCount);
    m.attr("_RECOVERY_ALPHABET") = py::str(std::string(ct::kRecoveryAlphabet));

    m.def("generate_secret", &generate_secret, "length"_a = 20,
          "A new base32 secret (upper case, no padding) standing for `length` random bytes.");
    m.def("_hotp", &hotp, "secret"_a, "counter"_a, "digits"_a = kDefaultDigits,
          "The RFC 4226 code of a base32 secret and a counter.");
    m.def("get_totp_code", &get_totp_code, "secret"_a, "for_time"_a = py::none(), "step"_a = kDefaultStep,
          "digits"_a = kDefaultDigits, "The RFC 6238 code for a time in seconds since the epoch (none for now).");
    m.def("verify_totp_code", &verify_totp_code, "secret"_a, "code"_a, "step"_a = kDefaultStep,
          "digits"_a = kDefaultDigits, "window"_a = kDefaultWindow,
          "Whether a typed code (white space around it ignored) is the code of a step within `window` "
          "steps of now.");
    m.def("provisioning_uri", &provisioning_uri, "secret"_a, "username"_a, "issuer"_a = "Quorvane",
          "The otpauth://totp/ enrolment URI that authenticator apps read.");
    m.def("generate_recovery_codes", &generate_recovery_codes, "count"_a = kRecoveryCodeCount,
          "`count` distinct recovery codes of the form xxxxx-xxxxx.");
    m.def("normalise_recovery_code", &normalise_recovery_code, "code"_a,
          "A typed recovery code lower-cased, with only its letters and digits kept.");
    m.def("hash_recovery_code", &hash_recovery_code, "code"_a, "secret_key"_a,
          "The HMAC-SHA-256 (hex) of a recovery code's normal form under `secret_key`; empty for a code "
          "without letters or digits.");
}
