// Text as the host interpreter sees it: code points, its line boundaries, its white space.
//
// Settings typed by staff and outputs of the OpenLDAP tools reach the checks and wording rules as
// sequences of Unicode code points (lone surrogates included, as the host's texts allow them).
// Lines and white space follow the host's own `splitlines` and `strip`, so that what the checks
// call a line or a blank is exactly what a reader of the same text in the host would call one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::text {

using Text = std::u32string;
using TextView = std::u32string_view;

// A line boundary of `splitlines`: LF, VT, FF, CR, U+001C..U+001E, U+0085, U+2028, U+2029
// (CR LF counts as one boundary; see split_lines).
bool is_line_break(char32_t c);

// White space of `strip()` without arguments: U+0009..U+000D, U+001C..U+001F, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// The lines of `text` without their boundaries; a boundary at the very end starts no further
// line, and the empty text has no lines.
std::vector<TextView> split_lines(TextView text);

// `text` without white space at either end.
TextView strip(TextView text);

// ASCII letters lower-cased, every other code point unchanged. For finding ASCII phrases this
// equals a full Unicode lower-casing: no code point outside ASCII lower-cases to an ASCII letter
// that any of the phrases searched for could use (only U+212A KELVIN SIGN becomes "k", and
// U+0130 becomes "i" followed by a combining dot).
Text ascii_lower(TextView text);

// Whether `haystack` holds the ASCII phrase `needle`.
bool contains(TextView haystack, std::string_view needle);

// ASCII text as code points.
Text widen(std::string_view ascii);

// Code points as UTF-8; a lone surrogate is written as its three-byte form (as the host's
// "surrogatepass" error handler does), so the conversion never fails.
std::string to_utf8(TextView text);

// UTF-8 as to_utf8 writes it (lone surrogates in their three-byte form) back to code points.
// Throws std::invalid_argument for bytes that are not such UTF-8.
Text from_utf8(std::string_view bytes);

}  // namespace core::text
