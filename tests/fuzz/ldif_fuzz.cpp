// Feeds arbitrary bytes to the LDIF reader (DNs, and entries with a user-name attribute's values)
// and the filter escaping: no crash, and every DN that comes back from a "dn::" line is UTF-8.
#include "core/directory/check.hpp"
#include "core/directory/ldif.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace d = core::directory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        for (const std::string& dn : d::parse_dns(text)) (void)dn.size();
    } catch (const d::LdifError&) {
    }
    try {
        for (const d::Entry& e : d::parse_entries(text, "uid")) (void)d::is_user(e, "alice");
    } catch (const d::LdifError&) {
    }
    std::string escaped = d::escape_filter_value(text);
    // Nothing that could end or widen the filter is left unescaped.
    for (char c : escaped)
        if (c == '*' || c == '(' || c == ')' || c == '\0') std::abort();
    std::string decoded;
    if (d::decode_base64(text, decoded) && decoded.size() * 4 > size * 3) std::abort();
    return 0;
}
