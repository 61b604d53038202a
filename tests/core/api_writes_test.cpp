/*
 * Pins down the API's write rules in three stages: the media type, the quick reader of flat JSON
 * objects, and the refusal of unsuitable fields. The reader's results pass through describe, which
 * turns members into one comparable string. The refusal cases build their fields with text, number
 * and other, and go through refused. Both helpers give a missing result a word of its own, so it
 * differs from an empty one.
 */
#include "core/api/writes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::api::Field;
using core::api::Member;

namespace {

// The type must match as a whole, whatever its case: white space around it and anything after ";"
// are ignored, but a longer subtype or a second word fails.
TEST(MediaType, JsonWithAnyParametersAndCase) {
    struct Case {
        std::string value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON; charset=UTF-8", true},
        {"  application/json\t;x=y", true},
        {"\x1c""application/json\x0b", true},  // Python's white space includes VT and 0x1C-0x1F
        {"application/json;", true},
        {"application/json-patch+json", false},
        {"text/json", false},
        {"", false},
        {"application/ json", false},
        {"application/json x", false},
        {";application/json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(core::api::is_json_media_type(c.value), c.json) << c.value;
}

// Keeps order, duplicates and kinds visible, so {"a":1,"a":2} gives "a=i:1;a=i:2;". An empty
// object gives "", while nullopt gives "defer".
std::string describe(const std::optional<std::vector<Member>>& members) {
    if (!members) return "defer";
    std::string out;
    for (const Member& m : *members) {
        out += m.key + "=";
        switch (m.kind) {
            case Member::Kind::String: out += "s:" + m.text; break;
            case Member::Kind::Integer: out += "i:" + std::to_string(m.integer); break;
            case Member::Kind::True: out += "true"; break;
            case Member::Kind::False: out += "false"; break;
            case Member::Kind::Null: out += "null"; break;
        }
        out += ";";
    }
    return out;
}

TEST(FlatObject, ReadsWhatClientsSend) {
    struct Case {
        std::string body, read;
    } cases[] = {
        {R"({"plan": "Home 50/10", "billing_day": 15})", "plan=s:Home 50/10;billing_day=i:15;"},
        {" \r\n\t{ }\n", ""},
        {R"({"a":true,"b":false,"c":null,"d":-0,"e":-17})", "a=true;b=false;c=null;d=i:0;e=i:-17;"},
        {R"({"a":1,"a":2})", "a=i:1;a=i:2;"},
        {R"({"e":"\"\\\/\b\f\n\r\t"})", "e=s:\"\\/\b\f\n\r\t;"},
        {R"({"u":"\u00e9\u20AC\ud83d\ude00"})", "u=s:\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80;"},
        {"{\"raw\":\"caf\xc3\xa9\x7f\"}", "raw=s:caf\xc3\xa9\x7f;"},
        {R"({"n":123456789012345678})", "n=i:123456789012345678;"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(core::api::read_flat_object(c.body)), c.read) << c.body;
}

// Deferring is not refusing: nested values, 1.0 and 1e3 are valid JSON that this reader leaves
// alone. The integer limit goes by digits: 19 digits defer although 1234567890123456789 fits in 64
// bits, while 18 are read above. The bad UTF-8 cases are a cut sequence, an overlong form, an
// encoded surrogate and a value past U+10FFFF. Vertical tab and form feed are not JSON white
// space, unlike in the media type.
TEST(FlatObject, DefersEverythingElseToTheFullReader) {
    const char* bodies[] = {
        "",  "[]", "\"x\"", "1", "null", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1}x", "{\"a\":1}{}",
        "\xef\xbb\xbf{}",                       // byte-order mark
        "{\"a\":{}}", "{\"a\":[1]}",            // nested
        "{\"a\":1.0}", "{\"a\":1e3}", "{\"a\":01}", "{\"a\":-}", "{\"a\":1234567890123456789}",
        "{\"a\":NaN}", "{\"a\":Infinity}", "{\"a\":-Infinity}", "{\"a\":True}",
        "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"unterminated}",
        "{\"a\":\"\\ud800\"}", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\ud800\\u0041\"}",  // lone surrogates
        "{\"a\":\"\xc3\"}", "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}",
        "{\"a\":1}\x0c", "{'a':1}", "{\"a\"\x0b:1}",
    };
    for (const char* b : bodies) EXPECT_EQ(describe(core::api::read_flat_object(b)), "defer") << b;
}

// Truthiness follows the value as in Python: empty text is falsy. The field holds views, so the
// arguments must outlive it; the cases pass literals.
Field text(std::string_view name, std::string_view value) { return {name, true, false, !value.empty(), value}; }
// Carries no value, just the number flag; truthy = false stands for 0.
Field number(std::string_view name, bool truthy = true) { return {name, false, true, truthy, {}}; }
// Neither text nor number, for values of the remaining JSON kinds.
Field other(std::string_view name, bool truthy = true) { return {name, false, false, truthy, {}}; }

std::string refused(std::vector<Field> body, bool creating) {
    auto r = core::api::refusal(body, creating);
    return r ? *r : "passes";
}

// The first broken rule decides the answer. For a change, a password is refused before unknown
// names are; for a creation, unknown names come before missing ones. Missing goes by truthiness,
// so a username of 0 is "needed" while a truthy number "must be text". Type errors follow the
// fixed field order, and names and status values are case-sensitive. Unknown names are listed
// sorted, not as sent: speed, colour becomes "colour, speed".
TEST(Refusal, FieldRulesInOrder) {
    struct Case {
        std::vector<Field> body;
        bool creating;
        std::string text;
    } cases[] = {
        {{text("username", "amy"), text("plan", "Gold")}, true, "passes"},
        {{text("phone", "1")}, false, "passes"},
        {{}, true, "A new subscriber needs: username, plan."},
        {{}, false, "Nothing to change: send at least one of full_name, email, phone, plan, status, billing_day."},
        {{text("username", ""), text("plan", "Gold")}, true, "A new subscriber needs: username."},
        {{number("username"), text("plan", "Gold")}, true, "username must be text."},
        {{number("username", false), text("plan", "Gold")}, true, "A new subscriber needs: username."},
        {{text("speed", "1"), text("colour", "red")}, false,
         "Unknown fields: colour, speed. Allowed: full_name, email, phone, plan, status, billing_day."},
        {{text("Plan", "x")}, false, "Unknown field: Plan. Allowed: full_name, email, phone, plan, status, billing_day."},
        {{text("x", "1")}, true,
         "Unknown field: x. Allowed: username, full_name, email, phone, plan, status, billing_day, password."},
        {{text("username", "b"), text("password", "p")}, false,
         "A username cannot be changed with the API (it is the subscriber's login)."},
        {{text("password", "p"), text("zz", "1")}, false, "Set a password with POST subscribers/<username>/password."},
        {{text("zz", "1")}, true,
         "Unknown field: zz. Allowed: username, full_name, email, phone, plan, status, billing_day, password."},
        {{number("full_name"), number("email")}, false, "full_name must be text."},
        {{other("email", false)}, false, "email must be text."},
        {{text("username", "a"), text("plan", "p"), number("password")}, true, "password must be text."},
        {{other("billing_day")}, false, "billing_day must be a whole number."},
        {{number("billing_day", false)}, false, "passes"},
        {{text("status", "Active")}, false, "status must be one of: active, suspended, cancelled."},
        {{number("status"), other("billing_day")}, false, "status must be text."},
        {{text("status", "cancelled"), number("billing_day")}, false, "passes"},
        // Code-point order: upper case before lower case, multi-byte after ASCII.
        {{text("\xc3\xa9", "1"), text("b", "1"), text("Z", "1")}, false,
         "Unknown fields: Z, b, \xc3\xa9. Allowed: full_name, email, phone, plan, status, billing_day."},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.body, c.creating), c.text);
}

}  // namespace
