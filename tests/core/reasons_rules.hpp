// The host's text rules as the reject-reason tests and the fuzz target stand them in, one copy
// for both: ASCII lower-casing, and for Python's `\w` the ASCII letters, digits and underscore
// and every code point from U+00C0 on (where the Latin letters with accents begin; the symbols
// and spaces of U+0080 to U+00BF, a no-break space among them, are no word characters).
#pragma once

#include "core/login/reasons.hpp"

#include <string>
#include <string_view>

namespace test_support {

inline const core::login::TextRules kReasonRules{
    [](std::u32string_view t) {
        std::u32string out(t);
        for (char32_t& c : out)
            if (c >= U'A' && c <= U'Z') c += 32;
        return out;
    },
    [](char32_t c) { return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || c >= 0xC0; },
};

}  // namespace test_support
