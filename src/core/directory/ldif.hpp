// What the directory password check reads from and writes into the OpenLDAP tools' texts: the
// escaping of a value inside a search filter (RFC 4515) and the distinguished names of the
// entries in the LDIF (RFC 2849) that ldapsearch prints, with the values of one attribute.
//
// Texts are UTF-8 as the host hands them over (a lone surrogate in its three-byte form); every
// character these rules look at is ASCII, so no other byte is ever split or changed.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::directory {

// `value` for the assertion of a filter: backslash, asterisk, both parentheses and NUL become a
// backslash and their code in two lower-case hexadecimal digits; everything else stays.
std::string escape_filter_value(std::string_view value);

// A "dn::" value that does not decode: its base64 is broken, or its bytes are not UTF-8.
struct LdifError : std::invalid_argument {
    enum class Kind { base64, utf8 };
    Kind kind;
    std::string bytes;       // utf8: the decoded bytes
    std::size_t start = 0;   // utf8: where the first undecodable sequence begins and ends,
    std::size_t end = 0;     // and why, in the host's words
    std::string reason;
    LdifError(Kind k, const std::string& what) : std::invalid_argument(what), kind(k) {}
};

// The DNs of the entries, in order, duplicates kept: lines split at LF, CR or CR LF, a line that
// begins with a space continues the one before it (without that space), "dn: " gives the rest of
// its line and "dn:: " the rest decoded from base64 as UTF-8. Throws LdifError.
std::vector<std::string> parse_dns(std::string_view ldif);

// One entry of the LDIF: its DN and the values of one attribute, in order.
struct Entry {
    std::string dn;
    std::vector<std::string> values;
};

// The entries as parse_dns finds them, each with the values of `attribute`: the lines after its
// "dn" line whose attribute name is `attribute` in any case (without options), "name: value"
// giving the value after the colon and its blanks, "name:: base64" the decoded bytes. Throws
// LdifError for a DN as parse_dns does, and for a value whose base64 is broken.
std::vector<Entry> parse_entries(std::string_view ldif, std::string_view attribute);

// Standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four) strictly: false for any
// other character, a misplaced "=" or a missing one.
bool decode_base64(std::string_view text, std::string& out);

// The offset of the first byte sequence that is not UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF included), with its length; npos when the whole text is UTF-8.
struct Utf8Fault {
    std::size_t at;
    std::size_t length;
    const char* reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};
inline constexpr std::size_t kAllUtf8 = std::string_view::npos;
Utf8Fault first_invalid_utf8(std::string_view bytes);

}  // namespace core::directory
