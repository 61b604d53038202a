// Feeds arbitrary bodies to the reader of plain JSON objects and the field rules.
//
// What it checks besides memory safety: every text the reader hands on is strict UTF-8 (it is
// made into Python strings unchecked), and writing the members out again as JSON and reading
// that gives the same members.
#include "core/api/writes.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace api = core::api;

namespace {

// Walks the text one sequence at a time: the lead byte gives the length `n`, and each continuation
// byte adds six bits to `cp`. Stray continuation bytes, C0, C1 and F5 to FF can start no valid
// sequence and give a length of 0.
bool strict_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        unsigned cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point that needs `n` bytes. E0 80 80 decodes to 0, below 0x800, so
        // this overlong form is refused; ED A0 80 gives the surrogate 0xD800 and is refused by the
        // last test.
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Without the cast a byte above 0x7F would be negative where char is signed, fall below
        // 0x20 and be escaped as a control character.
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string written(const std::vector<api::Member>& members) {
    std::string out = "{";
    for (const auto& m : members) {
        // `out` has length 1 while it holds only the brace, so no comma goes before the first
        // member.
        if (out.size() > 1) out += ",";
        out += quoted(m.key) + ":";
        switch (m.kind) {
            case api::Member::Kind::String: out += quoted(m.text); break;
            case api::Member::Kind::Integer: out += std::to_string(m.integer); break;
            case api::Member::Kind::True: out += "true"; break;
            case api::Member::Kind::False: out += "false"; break;
            case api::Member::Kind::Null: out += "null"; break;
        }
    }
    return out + "}";
}

// Order counts, and `text` and `integer` are compared whatever the kind, so the reader has to
// leave the unused one the same both times.
bool same(const std::vector<api::Member>& a, const std::vector<api::Member>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].kind != b[i].kind || a[i].text != b[i].text || a[i].integer != b[i].integer)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)api::is_json_media_type(body);
    auto members = api::read_flat_object(body);
    // A refused body is a normal outcome with nothing further to check.
    if (!members) return 0;
    std::vector<api::Field> fields;
    for (const auto& m : *members) {
        if (!strict_utf8(m.key) || !strict_utf8(m.text)) std::abort();
        bool text = m.kind == api::Member::Kind::String;
        fields.push_back({m.key, text, m.kind == api::Member::Kind::Integer, !m.text.empty() || m.integer != 0, m.text});
    }
    (void)api::refusal(fields, true);
    (void)api::refusal(fields, false);
    auto again = api::read_flat_object(written(*members));
    // A refusal of the rewritten text is as much a failure as a different member list; abort()
    // makes the fuzzer report the input.
    if (!again || !same(*members, *again)) std::abort();
    return 0;
}
