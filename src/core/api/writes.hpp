// The request-side rules of the API's subscriber writes that need no Python: the media-type
// test, a reader for the plain JSON objects that API clients send, and the field rules of a
// create or a change with their refusal texts.
//
// Texts are UTF-8. The rules compare field names and values exactly, byte for byte, which for
// UTF-8 is the same as comparing code points; sorting UTF-8 bytes sorts by code point too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::api {

// The fields whose values must be JSON strings, in order; then all fields a write may name.
inline constexpr std::array<std::string_view, 6> kText{"username", "full_name", "email", "phone", "plan", "status"};
inline constexpr std::array<std::string_view, 7> kFields{"username", "full_name", "email", "phone",
                                                         "plan",     "status",    "billing_day"};
inline constexpr std::array<std::string_view, 3> kStatuses{"active", "suspended", "cancelled"};
// What a create may send (kFields, then password) and what a change may send (kFields without
// username), in the order the refusals list them.
inline constexpr std::array<std::string_view, 8> kCreate{"username", "full_name", "email",       "phone",
                                                         "plan",     "status",    "billing_day", "password"};
inline constexpr std::array<std::string_view, 6> kChange{"full_name", "email", "phone", "plan", "status", "billing_day"};

inline constexpr std::string_view kNotJsonMedia = "Send the body as JSON, with Content-Type: application/json.";
inline constexpr std::string_view kNotJson = "The body is not valid JSON.";
inline constexpr std::string_view kNotObject = "The body must be a JSON object, like {\"plan\": \"Home 50/10\"}.";

// Whether a Content-Type value names JSON: cut at the first ";", white space removed at both
// ends, lower-cased, exactly "application/json". `value` must be ASCII (white space and case are
// then those of Python's str.strip and str.lower on it; the caller hands any other text to them).
bool is_json_media_type(std::string_view value);

// One member of a JSON object as the reader found it.
struct Member {
    enum class Kind : std::uint8_t { String, Integer, True, False, Null };
    std::string key;    // UTF-8, escapes resolved
    Kind kind;
    std::string text;   // a String's value, UTF-8, escapes resolved
    std::int64_t integer = 0;
};

// Receives the members of an object in order, as the reader finds them. The texts are UTF-8
// with escapes resolved, valid only during the call; returning false stops the reading.
class MemberSink {
public:
    virtual bool member(std::string_view key, Member::Kind kind, std::string_view text, std::int64_t integer) = 0;

protected:
    ~MemberSink() = default;
};

// Reads `bytes` as one JSON object whose values are strings, integers of at most 18 digits, true,
// false or null, with JSON white space around the tokens, handing each member to `sink` (a
// repeated name comes again; the last value counts). Returns false for anything else, possibly
// after some members were handed on: nested values, fractions and exponents, longer integers,
// NaN and Infinity, a string that is not strict UTF-8 or holds a raw control character or a lone
// surrogate escape, any syntax error, a byte-order mark. It never decides that a body is invalid:
// the caller hands whatever it cannot read to the interpreter's own JSON reader, which gives the
// same result for everything read here.
bool read_flat_object(std::string_view bytes, MemberSink& sink);

// The same, collected: the members, or nullopt.
std::optional<std::vector<Member>> read_flat_object(std::string_view bytes);

// The field names the rules know, and any other.
enum class Name : std::uint8_t { username, full_name, email, phone, plan, status, billing_day, password, other };
Name name_of(std::string_view name);

// A body member as the field rules see it.
struct Field {
    std::string_view name;  // UTF-8
    bool text;              // a JSON string
    bool whole_number;      // a JSON integer (not a boolean)
    bool truthy;            // Python's truth of the value (read for username and plan only)
    std::string_view value; // the string's UTF-8 when `text`
};

// The refusal of a create (`creating`) or change body under the field rules, tried in order
// (names not allowed, missing or no fields, text types, billing_day, status), or nullopt when
// the body passes.
std::optional<std::string> refusal(std::span<const Field> body, bool creating);

}  // namespace core::api
