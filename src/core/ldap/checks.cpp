/*
 * Judges one settings record field by field and turns what it finds into sentences for the person
 * who entered it. settings_problems drives the rest: it asks the predicates about each field and
 * pairs a failure with its message. The host, attribute and CA line rules share one matcher, while
 * the CA text is first normalised and then examined line by line. Nothing is kept between calls.
 */
#include "core/ldap/checks.hpp"

#include "core/net/addresses.hpp"

namespace core::ldap {
namespace {

bool ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
bool ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool equals(TextView a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The cast keeps a byte above 0x7F from going negative where char is signed, which would widen
    // to a huge code point.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<unsigned char>(b[i])) return false;
    return true;
}

// The last character must pass both `inner` and `final_`, so "a-" fails as a host because the
// hyphen is not alphanumeric. A single character answers to `first` alone.
bool shape(TextView v, bool (*first)(char32_t), bool (*inner)(char32_t), bool (*final_)(char32_t)) {
    if (v.empty() || !first(v[0])) return false;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!inner(v[i])) return false;
    return v.size() == 1 || final_(v.back());
}

bool host_inner(char32_t c) { return ascii_alnum(c) || c == U'.' || c == U'-'; }
bool attribute_inner(char32_t c) { return ascii_alnum(c) || c == U'-'; }
bool ca_char(char32_t c) { return ascii_alnum(c) || c == U'+' || c == U'/' || c == U'='; }

std::string concat(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

}  // namespace

bool is_ip_address(TextView value) { return net::is_ip_address(to_utf8(value), net::Zone::allowed); }

bool host_shape(TextView v) { return shape(v, ascii_alnum, host_inner, ascii_alnum); }
// With the same rule for inner and last characters, a trailing hyphen is accepted here, unlike in
// a host.
bool attribute_shape(TextView v) { return shape(v, ascii_alpha, attribute_inner, attribute_inner); }
bool ca_line_shape(TextView v) { return shape(v, ca_char, ca_char, ca_char); }

bool is_unsafe_char(char32_t c) {
    if (c < 0x20) return true;
    // The range test must precede the cast: U+0127 cut to one byte would be 0x27, the apostrophe,
    // and be refused wrongly.
    return c < 0x80 && kUnsafe.find(static_cast<char>(c)) != std::string_view::npos;
}

bool host_problem(TextView v) {
    // Emptiness is left to settings_problems, which reports a missing name in its own words.
    if (v.empty()) return false;
    return v.size() > kHostMax || !host_shape(v);
}

bool attribute_problem(TextView v) {
    if (v.empty()) return false;
    return v.size() > kAttributeMax || !attribute_shape(v);
}

bool unsafe_char_problem(TextView v) {
    for (char32_t c : v)
        if (is_unsafe_char(c)) return true;
    return false;
}

Text normalise_ca_certificate(TextView value) {
    Text out;
    for (TextView line : split_lines(value)) {
        TextView t = strip(line);
        if (t.empty()) continue;
        // The separator goes in only before a later non-blank line, so "A \n\nB\n" becomes "A\nB".
        if (!out.empty()) out.push_back(U'\n');
        out.append(t);
    }
    return out;
}

// Returns the first problem found, in the order framing, balance, body.
CaProblem ca_certificate_problem(TextView value) {
    Text normal = normalise_ca_certificate(value);
    if (normal.empty()) return CaProblem::none;
    // These views point into `normal`, which must stay unchanged while they are used.
    std::vector<TextView> lines;
    for (std::size_t start = 0;;) {
        std::size_t lf = normal.find(U'\n', start);
        lines.push_back(TextView(normal).substr(start, lf == Text::npos ? Text::npos : lf - start));
        if (lf == Text::npos) break;
        start = lf + 1;
    }
    if (!equals(lines.front(), kBegin) || !equals(lines.back(), kEnd)) return CaProblem::framing;
    std::size_t begins = 0, ends = 0;
    for (TextView l : lines) {
        if (equals(l, kBegin)) ++begins;
        if (equals(l, kEnd)) ++ends;
    }
    if (begins != ends) return CaProblem::balance;
    for (TextView l : lines) {
        // Marker lines must be skipped, since their hyphens and spaces would fail the body rule.
        if (equals(l, kBegin) || equals(l, kEnd)) continue;
        if (!ca_line_shape(l)) return CaProblem::body;
    }
    return CaProblem::none;
}

std::string_view ca_message(CaProblem problem) {
    switch (problem) {
        case CaProblem::framing: return kCaFramingMessage;
        case CaProblem::balance: return kCaBalanceMessage;
        case CaProblem::body: return kCaBodyMessage;
        case CaProblem::none: break;
    }
    return {};
}

std::vector<std::string> settings_problems(const SettingsView& s) {
    std::vector<std::string> out;
    if (!s.org_id_is_integer) out.emplace_back("Internal error: the Organization id is not a number.");
    if (s.security == Security::other) out.emplace_back("Unknown connection security setting.");
    if (s.server_host.empty())
        out.emplace_back("No directory server name.");
    else if (host_problem(s.server_host))
        out.push_back(concat("Server name: ", kHostMessage));
    if (!s.port_in_range) out.emplace_back("The port must be a number from 1 to 65535.");
    // Pointers spare copying the texts; they stay valid because `s` outlives the loop.
    const std::pair<std::string_view, const Text*> texts[] = {
        {"Search account DN", &s.bind_dn},
        {"Search account password", &s.bind_password},
        {"Where to look for users", &s.search_base},
    };
    for (const auto& [label, value] : texts) {
        if (value->empty())
            out.push_back(concat(label, " is empty."));
        else if (unsafe_char_problem(*value))
            out.push_back(concat(concat(label, ": "), kUnsafeMessage));
    }
    if (s.username_attribute_is_text && s.username_attribute.empty())
        out.emplace_back("No username attribute.");
    else if (!s.username_attribute_is_text || attribute_problem(s.username_attribute))
        out.push_back(concat("Username attribute: ", kAttributeMessage));
    if (s.security != Security::none && s.verify_certificate) {
        if (!s.server_host.empty() && is_ip_address(s.server_host))
            out.emplace_back("The server is given as an IP address, but a certificate is issued to a name.");
        // Testing the normal form makes a text of only white space count as missing.
        if (normalise_ca_certificate(s.ca_certificate).empty())
            out.emplace_back("Certificate checking is on but no CA certificate was supplied.");
    }
    // Runs even with verification off, so a malformed stored certificate is still reported.
    if (!s.ca_certificate.empty()) {
        CaProblem p = ca_certificate_problem(s.ca_certificate);
        if (p != CaProblem::none) out.push_back(concat("CA certificate: ", ca_message(p)));
    }
    return out;
}

}  // namespace core::ldap
