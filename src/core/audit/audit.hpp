// Audit trail text rules that need no Python: the spreadsheet formula guard, CSV quoting the way
// Python's csv module writes its default dialect, the "What changed" detail text of an audit CSV
// row, and the white space around a forwarded client address.
//
// Texts are UTF-8. Every character these rules look at is ASCII, and no byte of a multi-byte
// UTF-8 sequence is ASCII, so working on bytes gives the same result as working on characters.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::audit {

// The characters that make a spreadsheet treat a cell as a formula (or, for tab and carriage
// return, let one through after the cell is split): = + - @ TAB CR.
inline constexpr std::string_view kGuardChars{"=+-@\t\r", 6};

// Whether the code point `c` is one of the guard characters.
constexpr bool is_guard_char(char32_t c) {
    for (char g : kGuardChars)
        if (c == static_cast<unsigned char>(g)) return true;
    return false;
}

// Whether a cell text must get the guard in front: it is not empty and its first character is a
// guard character.
constexpr bool needs_guard(std::string_view text) {
    return !text.empty() && is_guard_char(static_cast<unsigned char>(text.front()));
}

// The characters inside a cell's text where a spreadsheet may begin another cell: a spreadsheet
// whose list separator is ";" opens a comma-separated file as one column split at every ";",
// and ends the row at every line break, quotes or not (a quote that does not open one of its
// pieces is plain text to it), so the text after one of these is the start of a cell.
inline constexpr std::string_view kSplitChars{";\r\n", 3};

constexpr bool is_split_char(char32_t c) {
    for (char g : kSplitChars)
        if (c == static_cast<unsigned char>(g)) return true;
    return false;
}

// The cell text guarded: an apostrophe in front when it needs the guard, and one after every
// split character that is followed by a guard character or a double quote (with which such a
// piece would open a quoted formula). Otherwise unchanged.
std::string guard(std::string_view text);

// One field as Python's csv.writer writes it with the "excel" dialect and QUOTE_MINIMAL: wrapped
// in double quotes, with inner quotes doubled, when it holds a comma, a double quote, CR or LF;
// otherwise unchanged.
std::string csv_field(std::string_view field);

// One record as csv.writer.writerow writes it: the fields joined by commas, then CR LF. A record
// of a single empty field is written as "" so that it does not read back as no field at all.
std::string csv_line(std::span<const std::string> fields);

// One change row in text form: label, old and new value, and whether the old value is empty
// (in the caller's sense: an empty text, none, zero or false), in which case only the new value
// is written.
struct ChangeText {
    std::string label;
    std::string old_text;
    std::string new_text;
    bool old_empty = false;
};

// The "What changed" text: one piece per row, "label: new" or "label: old -> new", joined by
// "; ". No rows give the empty text.
std::string detail_text(std::span<const ChangeText> rows);

// The text without leading and trailing ASCII white space (blank, TAB, LF, VT, FF, CR).
std::string_view strip(std::string_view text);

}  // namespace core::audit
