// The importer's tab-separated table format, on code points.
//
// A text is lines separated by LF; the first line is the header (names joined by TAB, written
// and read verbatim), every further line a row of cells joined by TAB. There is no quoting: a
// cell escapes backslash, TAB, LF and CR as `\\`, `\t`, `\n`, `\r`, and the two characters `\N`
// as a whole cell stand for a missing value. On reading, a backslash with a character after it
// forms a pair (`\t`, `\n`, `\r` give TAB, LF, CR; any other character stands for itself, the
// backslash dropped); a backslash that ends a cell stays.
//
// Everything here works on arrays of code units that each hold one whole code point: bytes for
// text whose characters are all below 256, 16-bit units for text below U+10000, 32-bit units
// otherwise (the three ways the host interpreter stores its strings). No unit is ever combined
// with another, so lone surrogates and every other code point pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::tsv {

inline constexpr char32_t kTab = 9;
inline constexpr char32_t kLf = 10;
inline constexpr char32_t kCr = 13;
inline constexpr char32_t kBackslash = 92;

// Whether a raw cell is the null marker (backslash, capital N) and nothing else.
template <class C>
constexpr bool is_null(const C* p, std::size_t n) {
    return n == 2 && p[0] == kBackslash && p[1] == U'N';
}

// The length of the encoding of the n characters at p.
template <class C>
constexpr std::size_t encoded_size(const C* p, std::size_t n) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < n; ++i) {
        C c = p[i];
        extra += (c == kBackslash || c == kTab || c == kLf || c == kCr);
    }
    return n + extra;
}

// Writes the encoding of the n characters at p to out (encoded_size(p, n) units); returns the
// end of what it wrote.
template <class C, class O>
O* encode(const C* p, std::size_t n, O* out) {
    for (std::size_t i = 0; i < n; ++i) {
        C c = p[i];
        switch (c) {
            case kBackslash: *out++ = O(kBackslash); *out++ = O(kBackslash); break;
            case kTab: *out++ = O(kBackslash); *out++ = O(U't'); break;
            case kLf: *out++ = O(kBackslash); *out++ = O(U'n'); break;
            case kCr: *out++ = O(kBackslash); *out++ = O(U'r'); break;
            default: *out++ = O(c);
        }
    }
    return out;
}

// Writes the decoding of the raw cell of n characters at p to out (at most n units); returns the
// end of what it wrote. The null marker is the caller's test (is_null) and is decoded here like
// any other pair (to "N").
template <class C, class O>
O* decode(const C* p, std::size_t n, O* out) {
    std::size_t i = 0;
    while (i < n) {
        C c = p[i];
        if (c == kBackslash && i + 1 < n) {
            C d = p[i + 1];
            *out++ = d == U't' ? O(kTab) : d == U'n' ? O(kLf) : d == U'r' ? O(kCr) : O(d);
            i += 2;
        } else {
            *out++ = O(c);
            ++i;
        }
    }
    return out;
}

// The part of a text that holds its lines: everything but the one LF that ends the text, when
// it ends in one. Only that one LF goes, so the empty lines of rows that encode to nothing (no
// cells, or one empty cell) are still rows.
template <class C>
constexpr std::size_t body_size(const C* p, std::size_t n) {
    return n > 0 && p[n - 1] == kLf ? n - 1 : n;
}

// One cell as it stands in the text, and whether it holds a backslash (only then can it need
// decoding).
template <class C>
struct RawCell {
    const C* data;
    std::size_t size;
    bool escaped;
};

namespace detail {

// How far from p (at most to end) the cell runs: to the first TAB or LF. Sets `escaped` when a
// backslash lies on the way. Bytes are looked at sixteen at a time where SSE2 is there.
inline const std::uint8_t* cell_end(const std::uint8_t* p, const std::uint8_t* end, bool& escaped) {
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8(9), lf = _mm_set1_epi8(10), bs = _mm_set1_epi8(92);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned sep = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf))));
        unsigned esc = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bs)));
        if (sep) {
            unsigned at = unsigned(__builtin_ctz(sep));
            escaped |= (esc & ((1u << at) - 1)) != 0;
            return p + at;
        }
        escaped |= esc != 0;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        std::uint8_t c = *p;
        if (c == kTab || c == kLf) break;
        escaped |= c == kBackslash;
    }
    return p;
}

template <class C>
const C* cell_end(const C* p, const C* end, bool& escaped) {
    for (; p < end; ++p) {
        C c = *p;
        if (c == kTab || c == kLf) break;
        escaped |= c == kBackslash;
    }
    return p;
}

}  // namespace detail

// Splits the n characters at p into lines at every LF and each line into cells at every TAB,
// after dropping the LF that ends the text (body_size). Calls on_cell(RawCell) for each cell of
// a line, in order, then on_line() at the end of that line. An empty line is one empty cell; a
// text that is empty (or only one LF) has no lines at all.
template <class C, class OnCell, class OnLine>
void scan(const C* p, std::size_t n, OnCell&& on_cell, OnLine&& on_line) {
    n = body_size(p, n);
    if (n == 0) return;
    const C* end = p + n;
    const C* q = p;
    for (;;) {
        bool escaped = false;
        const C* e = detail::cell_end(q, end, escaped);
        on_cell(RawCell<C>{q, static_cast<std::size_t>(e - q), escaped});
        if (e == end) {
            on_line();
            return;
        }
        if (*e == kLf) on_line();
        q = e + 1;
    }
}

// The same format on whole strings of code points, for callers that want values rather than
// views. A row is positional: its cells in the order of the line, none for the null marker.
using Text = std::u32string;
using Cell = std::optional<Text>;
using Row = std::vector<Cell>;

struct Table {
    std::vector<Text> header;
    std::vector<Row> rows;
    bool operator==(const Table&) const = default;
};

Text encode_cell(std::u32string_view value);
Cell decode_cell(std::u32string_view cell);

// The whole text: header line, one line per row, each line ended by LF. Throws
// std::invalid_argument for a header name holding TAB or LF (it would shift the columns of the
// text when read back).
Text dump(const std::vector<Text>& header, const std::vector<Row>& rows);

// The header and the rows of a text, every cell decoded.
Table load(std::u32string_view text);

}  // namespace core::tsv
