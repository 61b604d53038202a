#include "core/radius/packet.hpp"

// The one-shot MD5 primitives are deprecated in OpenSSL 3 in favour of EVP, but EVP costs a
// context allocation and a provider lookup per digest, several times the work of hashing a
// packet of a hundred bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <array>
#include <cstring>

namespace core::radius {

namespace {

constexpr std::uint8_t kZeros[16] = {};

// HMAC-MD5 with the key's inner and outer pad blocks hashed once. A thread keeps the pads of
// the last secret it used, since one router's secret is normally used over and over.
struct HmacPads {
    MD5_CTX inner;
    MD5_CTX outer;
    std::array<std::uint8_t, 64> key{};  // the secret, or its MD5 when longer than a block
    std::size_t key_len = 0;
    std::size_t secret_len = SIZE_MAX;   // length of the secret these pads belong to
    std::uint8_t secret_head[64] = {};   // the secret itself when it fits (cache key)

    void prepare(Bytes secret) noexcept {
        if (secret.size() <= sizeof secret_head && secret.size() == secret_len &&
            std::memcmp(secret_head, secret.data(), secret.size()) == 0)
            return;
        if (secret.size() > 64) {
            MD5(secret.data(), secret.size(), key.data());
            key_len = 16;
        } else {
            std::memcpy(key.data(), secret.data(), secret.size());
            key_len = secret.size();
        }
        std::uint8_t block[64];
        for (std::size_t i = 0; i < 64; ++i) block[i] = (i < key_len ? key[i] : 0) ^ 0x36;
        MD5_Init(&inner);
        MD5_Update(&inner, block, 64);
        for (std::size_t i = 0; i < 64; ++i) block[i] = (i < key_len ? key[i] : 0) ^ 0x5c;
        MD5_Init(&outer);
        MD5_Update(&outer, block, 64);
        if (secret.size() <= sizeof secret_head) {
            std::memcpy(secret_head, secret.data(), secret.size());
            secret_len = secret.size();
        } else {
            secret_len = SIZE_MAX;  // too long to remember: prepared afresh each time
        }
    }
};

HmacPads& pads_for(Bytes secret) noexcept {
    thread_local HmacPads pads;
    pads.prepare(secret);
    return pads;
}

void hmac_finish(const HmacPads& pads, MD5_CTX& inner, std::uint8_t out[16]) noexcept {
    std::uint8_t digest[16];
    MD5_Final(digest, &inner);
    MD5_CTX outer = pads.outer;
    MD5_Update(&outer, digest, 16);
    MD5_Final(out, &outer);
}

inline void put16(std::uint8_t* p, std::size_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::size_t put_attr(std::uint8_t* out, std::uint8_t type, Bytes value) noexcept {
    if (value.size() > kMaxValue) return 0;
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(value.size() + 2);
    if (!value.empty()) std::memcpy(out + 2, value.data(), value.size());
    return value.size() + 2;
}

std::size_t put_vsa(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value) noexcept {
    if (value.size() > kMaxVendorValue) return 0;
    out[0] = kVendorSpecific;
    out[1] = static_cast<std::uint8_t>(value.size() + 8);
    out[2] = static_cast<std::uint8_t>(vendor >> 24);
    out[3] = static_cast<std::uint8_t>(vendor >> 16);
    out[4] = static_cast<std::uint8_t>(vendor >> 8);
    out[5] = static_cast<std::uint8_t>(vendor);
    out[6] = kind;
    out[7] = static_cast<std::uint8_t>(value.size() + 2);
    if (!value.empty()) std::memcpy(out + 8, value.data(), value.size());
    return value.size() + 8;
}

bool parse_ipv4(std::string_view text, std::uint8_t out[4]) noexcept {
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (pos - start == 3) return false;
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return false;
        if (digits > 1 && text[start] == '0') return false;
        out[octet] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size();
}

std::size_t seal_request(std::uint8_t* pkt, std::uint8_t code, std::uint8_t identifier,
                         std::size_t attrs_len, Bytes secret, bool message_authenticator) noexcept {
    std::size_t length = kHeaderSize + attrs_len + (message_authenticator ? kMessageAuthenticatorSize : 0);
    pkt[0] = code;
    pkt[1] = identifier;
    put16(pkt + 2, length);
    std::memset(pkt + 4, 0, 16);
    if (message_authenticator) {
        std::uint8_t* ma = pkt + kHeaderSize + attrs_len;
        ma[0] = kMessageAuthenticator;
        ma[1] = static_cast<std::uint8_t>(kMessageAuthenticatorSize);
        std::memset(ma + 2, 0, 16);
        const HmacPads& pads = pads_for(secret);
        MD5_CTX inner = pads.inner;
        MD5_Update(&inner, pkt, length);
        hmac_finish(pads, inner, ma + 2);
    }
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, pkt, length);
    MD5_Update(&ctx, secret.data(), secret.size());
    MD5_Final(pkt + 4, &ctx);
    return length;
}

BuildError build_request(std::uint8_t* out, std::size_t& length, std::uint8_t code, std::uint8_t identifier,
                         Bytes secret, const Session& s, Bytes change, bool message_authenticator) noexcept {
    std::uint8_t* p = out + kHeaderSize;
    const std::uint8_t* const start = p;
    if (!s.user_name.empty()) {
        std::size_t n = put_attr(p, kUserName, bytes_of(s.user_name));
        if (!n) return BuildError::user_name_too_long;
        p += n;
    }
    if (!s.session_id.empty()) {
        std::size_t n = put_attr(p, kAcctSessionId, bytes_of(s.session_id));
        if (!n) return BuildError::session_id_too_long;
        p += n;
    }
    if (s.framed_ip) p += put_attr(p, kFramedIpAddress, Bytes(s.framed_ip, 4));
    if (s.nas_ip) p += put_attr(p, kNasIpAddress, Bytes(s.nas_ip, 4));
    if (p == start) return BuildError::no_session;
    if (change.size() > kMaxValue + 2) return BuildError::rate_too_long;
    if (!change.empty()) {
        std::memcpy(p, change.data(), change.size());
        p += change.size();
    }
    length = seal_request(out, code, identifier, static_cast<std::size_t>(p - start), secret, message_authenticator);
    return BuildError::none;
}

// ---------------------------------------------------------------------------------------------

const char* message(ReplyError e) noexcept {
    switch (e) {
        case ReplyError::none: return "";
        case ReplyError::too_short: return "the reply is too short";
        case ReplyError::bad_length: return "the reply's length is wrong";
        case ReplyError::other_request: return "the reply answers a different request";
        case ReplyError::bad_signature:
            return "the reply's signature is wrong (is the shared secret the same on both sides?)";
        case ReplyError::ends_mid_attribute: return "the reply ends in the middle of an attribute";
        case ReplyError::malformed_attribute: return "the reply has a malformed attribute";
        case ReplyError::message_authenticator_malformed: return "the reply's Message-Authenticator is malformed";
        case ReplyError::message_authenticator_wrong: return "the reply's Message-Authenticator is wrong";
        case ReplyError::not_an_answer: return "the reply is not an answer to this kind of request (code %d)";
    }
    return "";
}

ReplyError check_header(Bytes data, Bytes request, Bytes secret, std::size_t& length) noexcept {
    if (data.size() < kHeaderSize) return ReplyError::too_short;
    std::size_t len = (std::size_t{data[2]} << 8) | data[3];
    if (len < kHeaderSize || len > data.size()) return ReplyError::bad_length;
    if (data[1] != request[1]) return ReplyError::other_request;
    std::uint8_t digest[16];
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), 4);
    MD5_Update(&ctx, request.data() + 4, 16);
    MD5_Update(&ctx, data.data() + kHeaderSize, len - kHeaderSize);
    MD5_Update(&ctx, secret.data(), secret.size());
    MD5_Final(digest, &ctx);
    if (CRYPTO_memcmp(digest, data.data() + 4, 16) != 0) return ReplyError::bad_signature;
    length = len;
    return ReplyError::none;
}

ReplyError check_message_authenticator(Bytes reply, Bytes request, std::size_t offset, Bytes secret) noexcept {
    std::size_t len = reply[offset + 1];
    if (len != kMessageAuthenticatorSize) return ReplyError::message_authenticator_malformed;
    const HmacPads& pads = pads_for(secret);
    MD5_CTX inner = pads.inner;
    MD5_Update(&inner, reply.data(), 4);
    MD5_Update(&inner, request.data() + 4, 16);
    MD5_Update(&inner, reply.data() + kHeaderSize, offset + 2 - kHeaderSize);
    MD5_Update(&inner, kZeros, 16);
    MD5_Update(&inner, reply.data() + offset + len, reply.size() - offset - len);
    std::uint8_t digest[16];
    hmac_finish(pads, inner, digest);
    if (CRYPTO_memcmp(digest, reply.data() + offset + 2, 16) != 0) return ReplyError::message_authenticator_wrong;
    return ReplyError::none;
}

ReplyError verify_reply(Bytes data, Bytes request, Bytes secret, Reply& out) noexcept {
    std::size_t length = 0;
    if (ReplyError e = check_header(data, request, secret, length); e != ReplyError::none) return e;
    Bytes reply = data.first(length);
    // One walk checks the framing and finds the Message-Authenticators and the Error-Cause; the
    // Message-Authenticators are verified only once the whole attribute area is known good.
    bool has_ma = false, has_cause = false;
    std::uint32_t cause = 0;
    ReplyError e = walk_attributes(reply, [&](std::uint8_t type, std::size_t, Bytes value) {
        if (type == kMessageAuthenticator) {
            has_ma = true;
        } else if (type == kErrorCause && value.size() == 4) {
            has_cause = true;
            cause = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                    (std::uint32_t{value[2]} << 8) | value[3];
        }
    });
    if (e != ReplyError::none) return e;
    if (has_ma) {
        ReplyError bad = ReplyError::none;
        walk_attributes(reply, [&](std::uint8_t type, std::size_t offset, Bytes) {
            if (type == kMessageAuthenticator && bad == ReplyError::none)
                bad = check_message_authenticator(reply, request, offset, secret);
        });
        if (bad != ReplyError::none) return bad;
    }
    out.code = reply[0];
    out.has_cause = has_cause;
    out.cause = cause;
    return ReplyError::none;
}

bool answers(std::uint8_t request_code, std::uint8_t reply_code) noexcept {
    switch (request_code) {
        case kDisconnectRequest: return reply_code == kDisconnectAck || reply_code == kDisconnectNak;
        case kCoaRequest: return reply_code == kCoaAck || reply_code == kCoaNak;
        default: return false;
    }
}

ReplyError check_reply(Bytes data, Bytes request, Bytes secret, Reply& out) noexcept {
    if (ReplyError e = verify_reply(data, request, secret, out); e != ReplyError::none) return e;
    if (!answers(request[0], out.code)) return ReplyError::not_an_answer;
    return ReplyError::none;
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr ErrorCauseText kErrorCauses[] = {
    {201, "the router says the session was removed"},
    {202, "the router ignored an invalid EAP packet"},
    {401, "the router does not support one of the details sent"},
    {402, "the router needs a detail that was not sent"},
    {403, "the router says the request was meant for a different router"},
    {404, "the router says the request is invalid"},
    {405, "the router does not support disconnecting this kind of session"},
    {406, "the router does not support one of the extensions used"},
    {407, "the router says one of the details has an invalid value"},
    {501, "the router's own settings do not allow it"},
    {502, "the router could not pass the request on"},
    {503, "the router says this session no longer exists there"},
    {504, "the router says this session cannot be ended"},
    {505, "the router reported a proxy error"},
    {506, "the router is out of resources"},
    {507, "the router started its own request"},
    {508, "the router cannot pick one session from the details sent"},
};
}  // namespace

std::span<const ErrorCauseText> error_cause_texts() noexcept { return kErrorCauses; }

const char* error_cause_text(std::uint32_t cause) noexcept {
    for (const auto& e : kErrorCauses)
        if (e.cause == cause) return e.text;
    return nullptr;
}

}  // namespace core::radius
