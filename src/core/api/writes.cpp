/*
 * Reads a JSON request body in one forward pass and words the refusal of unsuitable subscriber
 * fields. A cursor walks the bytes of one object whose values are strings, integers, true, false
 * or null, and gives up with false on anything outside that narrow grammar. Each member goes to a
 * sink as soon as it is parsed, so a sink may already hold members when the read fails. The field
 * rules are separate from the parsing: they take a list of described fields and return the first
 * objection as a sentence, or nothing when there is none.
 */
#include "core/api/writes.hpp"

#include <algorithm>

namespace core::api {
namespace {

// Python's str.isspace() for the ASCII range: the JSON blanks plus VT, FF and the four
// information separators 0x1C-0x1F.
bool python_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// Narrower than python_space on purpose of the grammar: a vertical tab or form feed between tokens
// makes the read fail.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

template <class Names>
std::string joined(const Names& names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// A cursor over the body.
class Reader {
public:
    // Keeps a view, not a copy, so the body must outlive the reader and the unescaped strings it
    // hands out.
    explicit Reader(std::string_view s) : s_(s) {}

    void blanks() {
        while (i_ < s_.size() && json_space(s_[i_])) ++i_;
    }
    bool at_end() const { return i_ == s_.size(); }
    // Moves the cursor only on a match, so a caller can test for an optional character, as
    // integer() does for the minus sign.
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // The '\0' given at the end matches no start of a value, so a truncated body falls through to
    // the caller's refusal.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    // Near the end substr yields a shorter view, which compares unequal, so no separate length
    // check is needed. What follows the word is not examined here: for "truex" the caller finds
    // 'x' where a comma or brace must be.
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // A string after its opening quote, up to and with its closing quote: a view of the input
    // when it has no escapes, else of `scratch`, which holds it with its escapes resolved.
    bool string(std::string_view& out, std::string& scratch) {
        // The scan runs on a local index, and i_ moves only for an escape or at the closing quote.
        // After a false return the cursor position means nothing, so the caller must abandon the
        // read.
        const char* p = s_.data();
        const std::size_t n = s_.size();
        std::size_t i = i_;
        const std::size_t start = i;
        bool escaped = false;
        for (;;) {
            std::size_t run = i;
            // The common run of plain printable ASCII, in one tight loop.
            while (i < n) {
                auto c = static_cast<unsigned char>(p[i]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i;
            }
            // Until the first escape the result is still a plain slice of the input, so nothing is
            // copied.
            if (escaped) scratch.append(p + run, i - run);
            // The input ended before the closing quote.
            if (i == n) return false;
            auto c = static_cast<unsigned char>(p[i]);
            if (c == '"') {
                out = escaped ? std::string_view(scratch) : s_.substr(start, i - start);
                i_ = i + 1;
                return true;
            }
            if (c < 0x20) return false;  // a raw control character: the full reader refuses it
            if (c == '\\') {
                // The first escape switches to the copy: assign drops what an earlier string left
                // in scratch and takes over the text so far. For ab\ncd it stores "ab", escape()
                // adds the newline, and the next run appends "cd".
                if (!escaped) scratch.assign(p + start, i - start);
                escaped = true;
                // escape() works on i_, so the local index is handed over before the call and
                // taken back after it.
                i_ = i;
                if (!escape(scratch)) return false;
                i = i_;
                continue;
            }
            // Bytes from 0x80 up arrive here; the whole sequence is validated before it is skipped
            // or copied.
            std::size_t len = utf8_length(i);
            if (len == 0) return false;
            if (escaped) scratch.append(p + i, len);
            i += len;
        }
    }

    // -?(0|[1-9][0-9]*) of at most 18 digits, not followed by a fraction or an exponent.
    bool integer(std::int64_t& out) {
        bool negative = take('-');
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        std::size_t digits = i_ - start;
        // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so the loop below
        // cannot overflow. "0" and "-0" pass, while "007" and a lone "-" are refused.
        if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
        char next = peek();
        if (next == '.' || next == 'e' || next == 'E') return false;
        std::int64_t v = 0;
        for (std::size_t k = start; k < i_; ++k) v = v * 10 + (s_[k] - '0');
        out = negative ? -v : v;
        return true;
    }

private:
    // The length of the strict UTF-8 sequence at `at`, or 0 when it is not one (overlong forms,
    // surrogates and code points above U+10FFFF are refused, as Python's strict decoder does).
    std::size_t utf8_length(std::size_t at) const {
        // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by
        // the end of the input is refused without an out-of-range read.
        auto b = [&](std::size_t k) { return at + k < s_.size() ? static_cast<unsigned char>(s_[at + k]) : 0u; };
        auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xBF) { return c >= lo && c <= hi; };
        unsigned c = b(0);
        if (c < 0x80) return 1;
        if (c >= 0xC2 && c <= 0xDF) return cont(b(1)) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            // Only the second byte needs tighter limits: after 0xE0 a lower one would be an
            // overlong form, and after 0xED a higher one would encode a surrogate.
            unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            return cont(b(1), lo, hi) && cont(b(2)) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            return cont(b(1), lo, hi) && cont(b(2)) && cont(b(3)) ? 4 : 0;
        }
        return 0;
    }

    // Reads exactly four hex digits in either case, most significant first; the cursor and `out`
    // change only on success.
    bool hex4(unsigned& out) {
        if (i_ + 4 > s_.size()) return false;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_ + k];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
        }
        i_ += 4;
        out = v;
        return true;
    }

    // Expects a code point that is no surrogate and at most U+10FFFF, which escape() ensures.
    // U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Expects i_ on the backslash and leaves it just after the escape; the resolved character is
    // appended to `out`.
    bool escape(std::string& out) {
        ++i_;  // the backslash
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;  // lone high
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
            // The largest pair gives U+10FFFF, so the result stays in range.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Parameters are ignored and ASCII case does not matter: "Application/JSON ; charset=utf-8" is cut
// at the semicolon, trimmed and accepted.
bool is_json_media_type(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && python_space(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && python_space(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    constexpr std::string_view kJson = "application/json";
    if (value.size() != kJson.size()) return false;
    for (std::size_t k = 0; k < value.size(); ++k) {
        char c = value[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kJson[k]) return false;
    }
    return true;
}

// True only when the whole input is one object and the sink accepted each member. Nested values,
// fractions and a trailing comma give false. Repeated keys are passed on in input order, not
// merged.
bool read_flat_object(std::string_view bytes, MemberSink& sink) {
    Reader r(bytes);
    // Key and text need separate buffers because both views are in use at the sink call. The next
    // member may overwrite them, so a sink must copy what it keeps.
    std::string key_scratch, text_scratch;
    r.blanks();
    if (!r.take('{')) return false;
    r.blanks();
    if (!r.take('}')) {
        for (;;) {
            std::string_view key, text;
            std::int64_t integer = 0;
            Member::Kind kind;
            if (!r.take('"') || !r.string(key, key_scratch)) return false;
            r.blanks();
            if (!r.take(':')) return false;
            r.blanks();
            char c = r.peek();
            if (c == '"') {
                // string() starts after the opening quote, which peek() left in place.
                r.take('"');
                if (!r.string(text, text_scratch)) return false;
                kind = Member::Kind::String;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!r.integer(integer)) return false;
                kind = Member::Kind::Integer;
            } else if (r.word("true")) {
                kind = Member::Kind::True;
            } else if (r.word("false")) {
                kind = Member::Kind::False;
            } else if (r.word("null")) {
                kind = Member::Kind::Null;
            } else {
                return false;
            }
            if (!sink.member(key, kind, text, integer)) return false;
            r.blanks();
            if (r.take('}')) break;
            if (!r.take(',')) return false;
            r.blanks();
        }
    }
    r.blanks();
    // Anything but blanks after the closing brace fails the read, even though the members have
    // already been delivered.
    return r.at_end();
}

// Collects owned copies, since the views die with the reader's buffers; a failed read discards the
// members gathered so far.
std::optional<std::vector<Member>> read_flat_object(std::string_view bytes) {
    struct Collect final : MemberSink {
        std::vector<Member> members;
        bool member(std::string_view key, Member::Kind kind, std::string_view text, std::int64_t integer) override {
            members.push_back({std::string(key), kind, std::string(text), integer});
            return true;
        }
    } collect;
    if (!read_flat_object(bytes, collect)) return std::nullopt;
    return std::move(collect.members);
}

// Exact and case-sensitive; switching on the length first leaves at most two comparisons.
Name name_of(std::string_view name) {
    auto is = [&](std::string_view w) { return name == w; };
    switch (name.size()) {
        case 4: return is("plan") ? Name::plan : Name::other;
        case 5: return is("email") ? Name::email : is("phone") ? Name::phone : Name::other;
        case 6: return is("status") ? Name::status : Name::other;
        case 8: return is("username") ? Name::username : is("password") ? Name::password : Name::other;
        case 9: return is("full_name") ? Name::full_name : Name::other;
        case 11: return is("billing_day") ? Name::billing_day : Name::other;
        default: return Name::other;
    }
}

// The checks run in a fixed order: names, required fields, text types, billing_day, status. Later
// ones rely on earlier ones having passed.
std::optional<std::string> refusal(std::span<const Field> body, bool creating) {
    // The member of each known name (the last one counts, as in the mapping the body becomes),
    // and the names that are not allowed.
    std::array<const Field*, static_cast<std::size_t>(Name::other)> member{};
    std::vector<std::string_view> unknown;
    for (const Field& f : body) {
        Name id = name_of(f.name);
        // Name::other must be excluded because it equals the array's size and would index past its
        // end. On a change, username and password also count as not allowed.
        bool allowed = id != Name::other && (creating || (id != Name::username && id != Name::password));
        if (allowed) {
            member[static_cast<std::size_t>(id)] = &f;
        } else if (std::find(unknown.begin(), unknown.end(), f.name) == unknown.end()) {
            unknown.push_back(f.name);
        }
    }
    auto find = [&](Name id) { return member[static_cast<std::size_t>(id)]; };

    if (!unknown.empty()) {
        // Sorting makes the message independent of the order in the body, and each name appears
        // once: zip, age, zip reads "Unknown fields: age, zip."
        std::sort(unknown.begin(), unknown.end());
        auto named = [&](std::string_view n) { return std::find(unknown.begin(), unknown.end(), n) != unknown.end(); };
        if (!creating && named("username"))
            return std::string("A username cannot be changed with the API (it is the subscriber's login).");
        if (!creating && named("password")) return std::string("Set a password with POST subscribers/<username>/password.");
        std::string text = "Unknown field";
        if (unknown.size() > 1) text += "s";
        text += ": " + joined(unknown) + ". Allowed: ";
        text += creating ? joined(kCreate) : joined(kChange);
        return text + ".";
    }

    if (creating) {
        std::vector<std::string_view> missing;
        // A field that is present but not truthy counts as missing, so this message comes before
        // any complaint about its type.
        if (const Field* f = find(Name::username); f == nullptr || !f->truthy) missing.push_back("username");
        if (const Field* f = find(Name::plan); f == nullptr || !f->truthy) missing.push_back("plan");
        if (!missing.empty()) return "A new subscriber needs: " + joined(missing) + ".";
    } else if (body.empty()) {
        return "Nothing to change: send at least one of " + joined(kChange) + ".";
    }

    constexpr std::array<std::pair<Name, std::string_view>, 7> kTexts{{{Name::username, "username"},
                                                                       {Name::full_name, "full_name"},
                                                                       {Name::email, "email"},
                                                                       {Name::phone, "phone"},
                                                                       {Name::plan, "plan"},
                                                                       {Name::status, "status"},
                                                                       {Name::password, "password"}}};
    // The table's order decides which field is named when several are not text.
    for (auto [id, n] : kTexts) {
        const Field* f = find(id);
        if (f != nullptr && !f->text) return std::string(n) + " must be text.";
    }
    if (const Field* f = find(Name::billing_day); f != nullptr && !f->whole_number)
        return std::string("billing_day must be a whole number.");
    // Runs after the text check, so `value` is compared only for a status already known to be
    // text.
    if (const Field* f = find(Name::status); f != nullptr && !among(kStatuses, f->value))
        return "status must be one of: " + joined(kStatuses) + ".";
    return std::nullopt;
}

}  // namespace core::api
