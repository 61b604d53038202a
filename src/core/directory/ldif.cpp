#include "core/directory/ldif.hpp"

namespace core::directory {

std::string escape_filter_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '*' || c == '(' || c == ')' || c == 0) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The lines of `text` at LF, CR and CR LF; a break at the very end starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

bool decode_base64(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t body = text.size() - pad;
    unsigned bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = base64_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // "=" pads the last group of four only, and only where it is short.
    if (pad > 0 && body % 4 + pad != 4) return false;
    return true;
}

Utf8Fault first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;        // overlong
            else if (c == 0xED) hi = 0x9F;   // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;        // overlong
            else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
        } else {
            return {i, 1, "invalid start byte"};
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= s.size()) return {i, j, "unexpected end of data"};
            auto t = static_cast<unsigned char>(s[i + j]);
            if (j == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return {i, j, "invalid continuation byte"};
        }
        i += need + 1;
    }
    return {kAllUtf8, 0, ""};
}

std::vector<std::string> parse_dns(std::string_view ldif) {
    std::vector<std::string> unfolded;
    for (std::string_view line : lines_of(ldif)) {
        if (!line.empty() && line[0] == ' ' && !unfolded.empty())
            unfolded.back().append(line.substr(1));
        else
            unfolded.emplace_back(line);
    }
    std::vector<std::string> dns;
    for (const std::string& line : unfolded) {
        std::string_view l = line;
        if (l.substr(0, 5) == "dn:: ") {
            std::string bytes;
            if (!decode_base64(l.substr(5), bytes))
                throw LdifError(LdifError::Kind::base64, "a dn:: value is not valid base64");
            Utf8Fault f = first_invalid_utf8(bytes);
            if (f.at != kAllUtf8) {
                LdifError e(LdifError::Kind::utf8, "a dn:: value is not UTF-8");
                e.bytes = bytes;
                e.start = f.at;
                e.end = f.at + f.length;
                e.reason = f.reason;
                throw e;
            }
            dns.push_back(std::move(bytes));
        } else if (l.substr(0, 4) == "dn: ") {
            dns.emplace_back(l.substr(4));
        }
    }
    return dns;
}

}  // namespace core::directory
