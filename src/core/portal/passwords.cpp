/*
 * Checks a proposed password against the rules one by one and derives a keyed mark from a stored
 * one. The functions share no state.
 */
#include "core/portal/passwords.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace core::portal {

std::string with_number(std::string_view text, int n) {
    std::string out(text);
    // Just the first "%d" is replaced; a text without one comes back unchanged.
    auto at = out.find("%d");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
    return out;
}

std::string new_password_problem(std::u32string_view current, std::u32string_view p, std::u32string_view username_lower) {
    if (p.empty()) return std::string(kNewMissing);
    if (p.size() < static_cast<std::size_t>(kMinLength)) return with_number(kTooShort, kMinLength);
    if (p.size() > static_cast<std::size_t>(kMaxLength)) return with_number(kTooLong, kMaxLength);
    // Past this loop the password is printable ASCII, which is why lower-casing A to Z below is
    // enough.
    for (char32_t c : p)
        if (c < 32 || c > 126) return std::string(kBadCharacters);
    if (p.front() == U' ' || p.back() == U' ') return std::string(kEdgeSpaces);
    std::u32string lower(p);
    for (char32_t& c : lower)
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    if (lower == username_lower) return std::string(kSameAsUsername);
    // Compared with letter case intact, unlike the username test; an empty current password skips
    // the rule.
    if (!current.empty() && p == current) return std::string(kSameAsCurrent);
    return {};
}

std::string mark(std::string_view secret, std::string_view subscriber_id, std::string_view stored_password) {
    std::string message;
    message.reserve(kMarkLabel.size() + subscriber_id.size() + 1 + stored_password.size());
    // The separator keeps id "1" with password "23" apart from id "12" with password "3".
    message.append(kMarkLabel).append(subscriber_id).append("|").append(stored_password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 sets length to 32, which gives 64 hex digits.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xaf becomes "af".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace core::portal
