/*
 * Escapes values for outgoing search filters and turns the LDIF that ldapsearch prints into
 * entries. In parse_entries the text is split into lines, folded lines are joined, and each line
 * is tried first as a DN, which opens a new entry, then as a value of the wanted attribute, which
 * joins the latest entry. Base64 forms go through decode_base64; a decoded DN must also be UTF-8,
 * while a decoded value is kept as raw bytes. A decoding failure throws out of the whole parse, so
 * the caller gets no partial list.
 */
#include "core/directory/ldif.hpp"

#include <optional>

namespace core::directory {

std::string escape_filter_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '*' || c == '(' || c == ')' || c == 0) {
            out += '\\';
            // The unsigned copy keeps both table indexes within 0 to 15 even for bytes above 0x7F.
            // An asterisk is 0x2A, so the indexes are 2 and 10 and the output is "\2a".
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
    // "=" lands here too, so padding found anywhere but at the end makes decode_base64 fail.
    return -1;
}

// The lines of `text` at LF, CR and CR LF; a break at the very end starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines are kept as
    // empty views.
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        // CR LF is consumed as one break; taken separately, the two characters would produce an
        // extra empty line.
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

bool decode_base64(std::string_view text, std::string& out) {
    out.clear();
    // Empty text passes this test and decodes to an empty result.
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t body = text.size() - pad;
    unsigned bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = base64_value(static_cast<unsigned char>(text[i]));
        // Bytes decoded so far stay in the output on failure, so callers may use it only after a
        // true result.
        if (v < 0) return false;
        // Old high bits fall off the unsigned accumulator harmlessly, since only the lowest 12 at
        // most are still needed. For "TWE=", 19 and 22 give 1238 with 12 bits held, and 1238 >> 4
        // is 77, "M"; the next value, 4, leaves 10 bits held and yields "a".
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
        // These bounds apply to the first continuation byte only, which is where overlong forms,
        // surrogates and too large code points show themselves. Later bytes use the full 0x80 to
        // 0xBF range.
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
            // Reached by a stray continuation byte, by 0xC0 and 0xC1, which could only start
            // overlong forms, and by anything above 0xF4.
            return {i, 1, "invalid start byte"};
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            // The reported length counts the bytes that were still good: E2 82 at the end of the
            // text gives length 2, and ED A0 80 fails its second byte with length 1.
            if (i + j >= s.size()) return {i, j, "unexpected end of data"};
            auto t = static_cast<unsigned char>(s[i + j]);
            if (j == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return {i, j, "invalid continuation byte"};
        }
        i += need + 1;
    }
    return {kAllUtf8, 0, ""};
}

namespace {

// The lines of the LDIF with folded lines joined: a line that begins with a space continues the
// one before it, without that space.
std::vector<std::string> unfolded_lines(std::string_view ldif) {
    std::vector<std::string> unfolded;
    for (std::string_view line : lines_of(ldif)) {
        // A first line that begins with a space has nothing to continue, so it is kept as a line
        // of its own.
        if (!line.empty() && line[0] == ' ' && !unfolded.empty())
            unfolded.back().append(line.substr(1));
        else
            unfolded.emplace_back(line);
    }
    return unfolded;
}

// The DN of a "dn: " or "dn:: " line, or nullopt for any other line.
std::optional<std::string> dn_of(std::string_view l) {
    // Taking a prefix of a shorter line just yields the shorter text, so no length check is
    // needed. The match is exact: lower-case "dn" and one space.
    if (l.substr(0, 5) == "dn:: ") {
        std::string bytes;
        if (!decode_base64(l.substr(5), bytes))
            throw LdifError(LdifError::Kind::base64, "a dn:: value is not valid base64");
        Utf8Fault f = first_invalid_utf8(bytes);
        if (f.at != kAllUtf8) {
            LdifError e(LdifError::Kind::utf8, "a dn:: value is not UTF-8");
            e.bytes = bytes;
            e.start = f.at;
            // The end is exclusive, one past the last byte of the faulty sequence.
            e.end = f.at + f.length;
            e.reason = f.reason;
            throw e;
        }
        return bytes;
    }
    if (l.substr(0, 4) == "dn: ") return std::string(l.substr(4));
    return std::nullopt;
}

// Attribute names compare without regard to ASCII case (and to nothing else).
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned x = static_cast<unsigned char>(a[i]) | 0x20u, y = static_cast<unsigned char>(b[i]) | 0x20u;
        // Setting bit 0x20 also makes some non-letters equal, such as "@" and the backquote, so
        // the folded comparison counts only for letters.
        bool letter = x >= 'a' && x <= 'z';
        if (a[i] != b[i] && !(letter && x == y)) return false;
    }
    return true;
}

// The value of an "attribute: value" or "attribute:: base64" line, or nullopt for another line.
std::optional<std::string> value_of(std::string_view l, std::string_view attribute) {
    std::size_t colon = l.find(':');
    // Without the empty-attribute test, a line that starts with a colon would match the empty name
    // that parse_dns passes.
    if (colon == std::string_view::npos || attribute.empty() || !same_name(l.substr(0, colon), attribute))
        return std::nullopt;
    std::string_view rest = l.substr(colon + 1);
    bool base64 = !rest.empty() && rest[0] == ':';
    // For "uid:: YWxpY2U=" the second colon and the blank are dropped and the rest decodes to
    // "alice".
    if (base64) rest.remove_prefix(1);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (!base64) return std::string(rest);
    std::string bytes;
    if (!decode_base64(rest, bytes)) throw LdifError(LdifError::Kind::base64, "a value is not valid base64");
    return bytes;
}

}  // namespace

std::vector<Entry> parse_entries(std::string_view ldif, std::string_view attribute) {
    std::vector<Entry> entries;
    for (const std::string& line : unfolded_lines(ldif)) {
        if (std::optional<std::string> dn = dn_of(line)) {
            entries.push_back({std::move(*dn), {}});
            continue;
        }
        if (entries.empty()) continue;  // lines before the first entry belong to none
        // Only lines of the wanted attribute are decoded, so broken base64 under another attribute
        // name does not stop the parse.
        if (std::optional<std::string> value = value_of(line, attribute)) entries.back().values.push_back(*value);
    }
    return entries;
}

std::vector<std::string> parse_dns(std::string_view ldif) {
    std::vector<std::string> dns;
    // The empty attribute matches no line, so the value lists stay empty and only a DN can make
    // this throw.
    for (Entry& e : parse_entries(ldif, {})) dns.push_back(std::move(e.dn));
    return dns;
}

}  // namespace core::directory
