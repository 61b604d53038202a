/*
 * Turns rows of optional Unicode values into ASCII lines and hashes them. json_line builds a row
 * from json_string's quoted values; fingerprint_of_lines sorts finished lines, joins them and
 * hands the text to sha256_hex. The hash covers exact bytes, so changing an escape or separator
 * changes the digest of the same rows.
 */
#include "core/files/fingerprint.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace core::files {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

}  // namespace

std::string json_string(std::u32string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char32_t c : text) {
        switch (c) {
            // `continue` goes on to the next character; `break` would reach the range test below
            // and write the quote twice.
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            append_u_escape(out, c);  // control characters, DEL, the rest of the BMP, lone surrogates
        } else {
            char32_t v = c - 0x10000;  // beyond the BMP: a UTF-16 surrogate pair
            append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        }
    }
    out += '"';
    return out;
}

std::string json_line(const std::vector<Value>& row) {
    std::string out = "[";
    bool first = true;
    for (const Value& v : row) {
        if (!first) out += ", ";
        first = false;
        // A missing value is bare null, while the text "null" keeps its quotes, so the two hash
        // differently.
        out += v ? json_string(*v) : std::string("null");
    }
    out += ']';
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, leading zero kept: byte 0x0a gives "0a", so 32 bytes always make 64
        // characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::string fingerprint_of_lines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());  // the lines are ASCII: byte order is code point order
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // json_string escapes line feeds, so a raw one can only separate lines built by json_line.
        if (i) joined += '\n';
        joined += lines[i];
    }
    return sha256_hex(joined);
}

bool is_fingerprint(std::u32string_view text) {
    if (text.size() != kFingerprintLength) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f'); });
}

}  // namespace core::files
