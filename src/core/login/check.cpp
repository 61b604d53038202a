/*
 * Three independent helpers for the login check: comparing passwords, writing a reset date and
 * making text fit for a single log line. None keeps state.
 */
#include "core/login/check.hpp"

#include <openssl/crypto.h>

#include <cstdio>

namespace core::login {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty strings are equal, and testing that first avoids handing possibly null pointers to
    // the comparison.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string reset_day(int day, int month) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 1 to 12 would index past the table, so the day is returned alone.
    if (month < 1 || month > 12) return std::to_string(day);
    return std::to_string(day) + " " + kMonths[month - 1];
}

std::u32string log_safe(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (!control) {
            out.push_back(c);
            continue;
        }
        const char* named = c == U'\n' ? "\\n" : c == U'\r' ? "\\r" : c == U'\t' ? "\\t" : nullptr;
        char buf[8];
        if (!named) {
            std::snprintf(buf, sizeof buf, c < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
            named = buf;
        }
        for (const char* p = named; *p; ++p) out.push_back(static_cast<char32_t>(*p));
    }
    return out;
}

}  // namespace core::login
