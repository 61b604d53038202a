// Feeds arbitrary code points to the reject-reason decoding and explanation: no crash, decode
// never lengthens its text, and an explanation is never empty.
#include "core/login/reasons.hpp"

#include "../core/reasons_rules.hpp"

#include <cstdint>
#include <cstdlib>

namespace l = core::login;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Mostly ASCII, so escapes, tags and phrases turn up: a byte is a code point, and a byte
    // 0xFE followed by three more makes one code point of any value.
    std::u32string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE && i + 3 < size) {
            text.push_back(static_cast<char32_t>((data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3]) % 0x110000));
            i += 3;
        } else {
            text.push_back(data[i]);
        }
    }
    std::u32string decoded = l::decode(text);
    if (decoded.size() > text.size()) std::abort();
    l::Explanation e = l::explain(text, test_support::kReasonRules);
    if (e.text.empty() && !e.bind_code) std::abort();
    if (e.bind_code && e.bind_code->size() != 3) std::abort();
    return 0;
}
