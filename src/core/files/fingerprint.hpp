// The fingerprint of the router list: SHA-256 over one canonical line per router.
//
// A line is the router's column values written as a JSON array exactly as the host
// interpreter's standard JSON writer does at its default settings (", " between elements, null
// for a missing value, every non-printable or non-ASCII character as a lower-case \u escape), so
// every line is ASCII. The lines are sorted, which makes the result independent of row order,
// and joined by a line feed with none at the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::files {

// One column value as Unicode code points (lone surrogates allowed, as the host's texts allow
// them); nullopt is a missing value (JSON null).
using Value = std::optional<std::u32string>;

// The JSON text of one string value, quotes included.
std::string json_string(std::u32string_view text);

// The canonical line of one row: `["1", "10.0.0.1", null]`.
std::string json_line(const std::vector<Value>& row);

// Lower-case hex SHA-256 of `data`. Throws std::runtime_error if the digest cannot be made.
std::string sha256_hex(std::string_view data);

// Sorts `lines` (byte order), joins them with "\n" and returns the digest of the result.
std::string fingerprint_of_lines(std::vector<std::string> lines);

inline constexpr std::size_t kFingerprintLength = 64;

// Exactly 64 characters, each one of "0123456789abcdef".
bool is_fingerprint(std::u32string_view text);

}  // namespace core::files
