// The tab-separated table format: cell escapes, the null marker, line and cell splitting, and
// the same results whatever width of code unit the text is stored in.
#include "core/tsv/tsv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace t = core::tsv;
using t::Cell;
using t::Row;
using t::Table;
using t::Text;

namespace {

std::string show(const Text& s) {
    std::string out;
    for (char32_t c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += char(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%X}", unsigned(c));
            out += buf;
        }
    }
    return out;
}

const Cell null = std::nullopt;

// The header and rows of a text stored in units of type C, through the same scanner and
// decoder as the u32 form.
template <class C>
Table load_units(const std::vector<C>& units) {
    Table table;
    Row row;
    bool header = true;
    t::scan(
        units.data(), units.size(),
        [&](const t::RawCell<C>& c) {
            Text raw(c.data, c.data + c.size);
            if (header) {
                table.header.push_back(raw);
                return;
            }
            EXPECT_EQ(c.escaped, raw.find(U'\\') != Text::npos) << show(raw);
            if (t::is_null(c.data, c.size)) {
                row.push_back(null);
            } else {
                std::vector<char32_t> out(c.size);
                out.resize(t::decode(c.data, c.size, out.data()) - out.data());
                row.push_back(Text(out.begin(), out.end()));
            }
        },
        [&] {
            if (!header) table.rows.push_back(std::move(row));
            header = false;
            row.clear();
        });
    return table;
}

template <class C>
std::vector<C> units_of(const Text& s) {
    return std::vector<C>(s.begin(), s.end());
}

}  // namespace

// Pairs that encode one way and decode back: what each escape looks like on the wire.
TEST(TsvCell, EncodeAndDecodeBack) {
    struct Case {
        Text value, encoded;
    } cases[] = {
        {U"", U""},
        {U"plain", U"plain"},
        {U"\\", U"\\\\"},
        {U"\t", U"\\t"},
        {U"\n", U"\\n"},
        {U"\r", U"\\r"},
        {U"a\tb\nc\rd\\e", U"a\\tb\\nc\\rd\\\\e"},
        {U"\\N", U"\\\\N"},    // the marker as text is not the marker
        {U"\\t", U"\\\\t"},    // a backslash before t is doubled, not taken as TAB
        {U"\r\n", U"\\r\\n"},
        {U"\x01\b\f\v\x7f", U"\x01\b\f\v\x7f"},  // other control characters stay as they are
        {Text(1, char32_t(0xD800)) + U"x" + Text(1, char32_t(0xDFFF)),
         Text(1, char32_t(0xD800)) + U"x" + Text(1, char32_t(0xDFFF))},  // lone surrogates
        {U"\U0001F600\\", U"\U0001F600\\\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::encode_cell(c.value), c.encoded) << show(c.value);
        EXPECT_EQ(t::decode_cell(c.encoded), Cell(c.value)) << show(c.encoded);
    }
}

// Cells that no encoder writes, as a hand-made file may hold them.
TEST(TsvCell, DecodeOfLooseCells) {
    struct Case {
        Text cell;
        Cell value;
    } cases[] = {
        {U"\\N", null},
        {U"a\\N", U"aN"},        // the marker inside a longer cell is no null
        {U"\\Na", U"Na"},
        {U"\\x", U"x"},          // an unknown pair keeps its second character
        {U"\\\\n", U"\\n"},      // pairs do not overlap
        {U"\\\\\\n", U"\\\n"},
        {U"ab\\", U"ab\\"},      // a final lone backslash stays
        {U"\\", U"\\"},
        {U"\\\\\\", U"\\\\"},
        {U"\\b\\f\\v", U"bfv"},  // not escapes of this format
        {U"\r", U"\r"},          // a raw CR is an ordinary character
        {Text(U"\\") + char32_t(0xDC00), Text(1, char32_t(0xDC00))},
    };
    for (const auto& c : cases) EXPECT_EQ(t::decode_cell(c.cell), c.value) << show(c.cell);
}

TEST(TsvLoad, Texts) {
    struct Case {
        const char* what;
        Text text;
        Table table;
    } cases[] = {
        {"empty text", U"", {}},
        {"one LF", U"\n", {}},
        {"header only", U"a\tb\n", {{U"a", U"b"}, {}}},
        {"no final LF", U"a\tb\nx\ty", {{U"a", U"b"}, {{U"x", U"y"}}}},
        {"with final LF", U"a\tb\nx\ty\n", {{U"a", U"b"}, {{U"x", U"y"}}}},
        {"header names verbatim", U"\\N\ta\\tb\n\\N", {{U"\\N", U"a\\tb"}, {{null}}}},
        {"CRLF line ends keep the CR", U"a\tb\r\nx\ty\r\n", {{U"a", U"b\r"}, {{U"x", U"y\r"}}}},
        {"empty line between rows", U"a\tb\nx\ty\n\nz\tw\n",
         {{U"a", U"b"}, {{U"x", U"y"}, {U""}, {U"z", U"w"}}}},
        {"trailing empty rows stay rows", U"a\nx\n\n\n", {{U"a"}, {{U"x"}, {U""}, {U""}}}},
        {"only LFs", U"\n\n\n", {{U""}, {{U""}, {U""}}}},
        {"ragged rows", U"a\tb\nx\nx\ty\tz\tw\n", {{U"a", U"b"}, {{U"x"}, {U"x", U"y", U"z", U"w"}}}},
        {"empty cells", U"a\tb\tc\n\t\t\n", {{U"a", U"b", U"c"}, {{U"", U"", U""}}}},
        {"empty header line", U"\nx\n", {{U""}, {{U"x"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(t::load(c.text), c.table) << c.what;
}

TEST(TsvDump, Texts) {
    EXPECT_EQ(t::dump({}, {}), U"\n");
    EXPECT_EQ(t::dump({U"a", U"b"}, {}), U"a\tb\n");
    EXPECT_EQ(t::dump({U"a", U"b"}, {{U"1", null}, {}, {U"x\ty"}}), U"a\tb\n1\t\\N\n\nx\\ty\n");
    EXPECT_EQ(t::dump({U"\\N", U"a\\b", U"c\r"}, {}), U"\\N\ta\\b\tc\r\n");  // names verbatim
    EXPECT_THROW(t::dump({U"a\tb"}, {}), std::invalid_argument);
    EXPECT_THROW(t::dump({U"ok", U"a\nb"}, {}), std::invalid_argument);
}

// What dump writes comes back, trailing rows that are empty lines included.
TEST(TsvDump, TrailingEmptyRowsComeBack) {
    Table table{{U"a"}, {{U"x"}, {U""}, {U""}}};
    EXPECT_EQ(t::load(t::dump(table.header, table.rows)), table);
}

// Random strings over the characters that matter (escapes, backslashes, N, surrogates, wide
// characters): encoding never leaves TAB, LF or CR, and decoding gives the string back.
TEST(TsvCell, RoundTripOverGeneratedStrings) {
    const char32_t alphabet[] = {U'a', U'N', U't', U'n', U'r', U'\\', U'\t', U'\n', U'\r', U' ',
                                 0xE9, 0xFF, 0x100, 0xD800, 0xDBFF, 0xDC00, 0xFFFF, 0x1F600, 0x10FFFF};
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> len(0, 12), pick(0, std::size(alphabet) - 1);
    for (int i = 0; i < 20000; ++i) {
        Text s(len(rng), U'\0');
        for (auto& c : s) c = alphabet[pick(rng)];
        Text e = t::encode_cell(s);
        ASSERT_EQ(e.find_first_of(U"\t\n\r"), Text::npos) << show(s);
        ASSERT_EQ(t::decode_cell(e), Cell(s)) << show(s);
    }
}

// The byte scanner looks at eight bytes at a time; a text of every width must split the same
// way, with separators and backslashes at every offset of long cells.
TEST(TsvScan, SameTablesForEveryUnitWidth) {
    const char32_t alphabet[] = {U'a', U'b', U'N', U'\\', U'\t', U'\n', U'\r', 0xE9, 0xFF};
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::size_t> len(0, 70), pick(0, std::size(alphabet) - 1);
    std::bernoulli_distribution sparse(0.85);
    for (int i = 0; i < 5000; ++i) {
        Text s(len(rng), U'\0');
        for (auto& c : s) c = sparse(rng) ? alphabet[pick(rng) % 2] : alphabet[pick(rng)];
        Table wide = t::load(s);
        ASSERT_EQ(load_units(units_of<std::uint8_t>(s)), wide) << show(s);
        ASSERT_EQ(load_units(units_of<std::uint16_t>(s)), wide) << show(s);
        ASSERT_EQ(load_units(units_of<char32_t>(s)), wide) << show(s);
    }
}

// A character at or above 256 is an ordinary character whatever its low byte (U+0909, U+0A0A
// and U+095C must not read as TAB, LF or backslash).
TEST(TsvScan, WideCharactersAreNotSeparators) {
    for (char32_t high : {char32_t(0x0900), char32_t(0x0A00), char32_t(0x10000), char32_t(0x10FF00)}) {
        Text tab(1, high + 9), lf(1, high + 10), bs(1, high + 92);
        Text name = U"h" + tab + lf + bs + U"t";
        Text text = name + U"\n" + bs + U"N\t" + tab + U"\\" + bs;
        Table expected{{name}, {{bs + U"N", tab + bs}}};
        if (high < 0x10000) {
            EXPECT_EQ(load_units(units_of<std::uint16_t>(text)), expected);
        }
        EXPECT_EQ(load_units(units_of<char32_t>(text)), expected);
    }
}
