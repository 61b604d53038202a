/*
 * Classifies, splits, trims, searches and converts text held as 32-bit code points, keeping no
 * state between calls. Line splitting and trimming rest on the two character tests and return
 * views into the caller's buffer, so that buffer must outlive the results. The lower-casing and
 * conversion functions build new strings instead. The two UTF-8 functions mirror each other, and
 * only the decoding one rejects its input.
 */
#include "core/text/text.hpp"

#include <stdexcept>

namespace core::text {

bool is_line_break(char32_t c) {
    switch (c) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

bool is_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x1C && c <= 0x20) return true;
    // Settles everything else below 0x85, ordinary letters and digits included, before the rarer
    // cases are tried. It must stay after the two range tests, which accept tab and space.
    if (c < 0x85) return false;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

std::vector<TextView> split_lines(TextView text) {
    std::vector<TextView> lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        char32_t c = text[i];
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        // CR LF is stepped over as a pair; otherwise the LF would end a second, empty line.
        // "a\r\nb" gives "a" and "b", while "a\n\rb" gives "a", "" and "b".
        i += (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ? 2 : 1;
        start = i;
    }
    // After a final boundary start equals the size, so "a\n" yields one line, but "a\n\n" yields
    // "a" and "".
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TextView strip(TextView text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

Text ascii_lower(TextView text) {
    Text out(text);
    for (char32_t& c : out)
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    return out;
}

bool contains(TextView haystack, std::string_view needle) {
    // Keeps the indexing below in range for a short haystack. An empty needle matches at once,
    // even in an empty haystack.
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && haystack[i + k] == static_cast<unsigned char>(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

Text widen(std::string_view ascii) {
    Text out;
    out.reserve(ascii.size());
    // Going through unsigned char stops a byte above 0x7F from being sign-extended into a huge
    // code point where char is signed.
    for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
    return out;
}

std::string to_utf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

Text from_utf8(std::string_view bytes) {
    // Smallest code point that needs each number of continuation bytes, indexed by extra.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    Text out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        char32_t c;
        if (b < 0x80) {
            c = b, extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, extra = 3;
        } else {
            throw std::invalid_argument("not UTF-8");
        }
        // The lead byte and its continuation bytes must all be present, so the reads below stay
        // inside the input: E2 82 at the end has 2 bytes left with extra 2 and throws.
        if (bytes.size() - i <= extra) throw std::invalid_argument("not UTF-8");
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(bytes[i + k]);
            if ((n & 0xC0) != 0x80) throw std::invalid_argument("not UTF-8");
            c = (c << 6) | (n & 0x3F);
        }
        // Refuses overlong forms: C0 80 decodes to 0, below the 0x80 minimum for two bytes. ED A0
        // 80 gives 0xD800 and passes, which keeps surrogates round-tripping.
        if (c < kMin[extra] || c > 0x10FFFF) throw std::invalid_argument("not UTF-8");
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

}  // namespace core::text
