// Feeds arbitrary text to the directory settings checks, the CA normal form and the module
// renderer.
//
// Bytes become code points so that the host's special characters turn up often: ASCII as it is,
// most other bytes as one of the line boundaries, blanks, surrogates and letters the checks treat
// specially, and a run of three bytes after 0xF0 as any code point. Properties: nothing crashes;
// normalising twice gives the normal form; a value that passes a check holds no refused
// character; and a record that passes settings_problems renders a module whose lines and quotes
// are exactly the template's (no value can end a line or close a quote).
#include "core/ldap/checks.hpp"
#include "core/ldap/freeradius.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace l = core::ldap;

namespace {

const char32_t kSpecial[] = {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                             0x200B, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF, 0xD800, 0xDFFF, 0xE9, 0x130,
                             0x212A, 0xFF11, 0xFF4C, 0x7F, 0x00, 0x09, 0x10FFFF, 0x27};

l::Text decode(const std::uint8_t* d, std::size_t n) {
    l::Text t;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = d[i];
        if (b < 0x80) {
            t.push_back(b);
        } else if (b < 0xF0) {
            t.push_back(kSpecial[b % (sizeof kSpecial / sizeof kSpecial[0])]);
        } else if (i + 3 < n) {
            t.push_back(((char32_t(d[i + 1]) << 16) | (char32_t(d[i + 2]) << 8) | d[i + 3]) % 0x110000);
            i += 3;
        }
    }
    return t;
}

bool clean(l::TextView v) {
    return std::none_of(v.begin(), v.end(), [](char32_t c) { return l::is_unsafe_char(c) || l::is_line_break(c); });
}

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    l::Text all = decode(data, size);
    // Up to five values separated by U+0001: dn, password, base, host, attribute.
    l::Text part[5];
    std::size_t k = 0;
    for (char32_t c : all) {
        if (c == 0x01 && k < 4) {
            ++k;
            continue;
        }
        part[k].push_back(c);
    }

    l::Text normal = l::normalise_ca_certificate(all);
    require(l::normalise_ca_certificate(normal) == normal);
    require(l::ca_certificate_problem(normal) == l::ca_certificate_problem(all));
    (void)l::is_ip_address(all);

    for (const l::Text& v : part) {
        if (!v.empty() && !l::unsafe_char_problem(v)) require(std::none_of(v.begin(), v.end(), l::is_unsafe_char));
        if (!v.empty() && !l::host_problem(v)) require(clean(v) && v.size() <= l::kHostMax);
        if (!v.empty() && !l::attribute_problem(v)) require(clean(v) && v.size() <= l::kAttributeMax);
    }

    l::SettingsView s;
    s.org_id_is_integer = true;
    s.security = (size & 1) ? l::Security::starttls : l::Security::none;
    s.port_in_range = true;
    s.bind_dn = part[0];
    s.bind_password = part[1];
    s.search_base = part[2];
    s.server_host = part[3];
    s.username_attribute = part[4];
    if (!l::settings_problems(s).empty()) return 0;

    l::ModuleText m;
    m.id = "7";
    m.uri = l::uri(false, s.server_host, "389");
    m.bind_dn = s.bind_dn;
    m.bind_password = s.bind_password;
    m.search_base = s.search_base;
    m.username_attribute = s.username_attribute;
    m.tls = s.security != l::Security::none;
    m.starttls = m.tls;
    l::Text text = l::render_module(m);
    // FreeRADIUS reads its files as bytes: only LF and CR end a line there.
    require(std::count(text.begin(), text.end(), U'\n') == (m.tls ? 22 : 18));
    require(std::count(text.begin(), text.end(), U'\r') == 0);
    require(std::count(text.begin(), text.end(), U'\'') == (m.tls ? 12 : 10));
    require(std::count(text.begin(), text.end(), U'"') == 4);
    return 0;
}
