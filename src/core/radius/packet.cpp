#include "core/radius/packet.hpp"

#include "core/radius/md5.hpp"

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace core::radius {

namespace {

constexpr std::uint8_t kZeros[16] = {};

// HMAC-MD5 with the key's inner and outer pad blocks hashed once. A thread keeps the pads of
// the last secret it used, since one router's secret is normally used over and over.
struct HmacPads {
    md5::State inner;  // after the key XOR 0x36 block
    md5::State outer;  // after the key XOR 0x5c block
    std::size_t secret_len = SIZE_MAX;  // length of the secret these pads belong to
    std::uint8_t secret_head[64] = {};  // the secret itself when it fits (cache key)

    void prepare(Bytes secret) noexcept {
        if (secret.size() <= sizeof secret_head && secret.size() == secret_len &&
            std::memcmp(secret_head, secret.data(), secret.size()) == 0)
            return;
        std::array<std::uint8_t, md5::kBlock> key{};  // the secret, or its MD5 when longer than a block
        if (secret.size() > md5::kBlock) {
            md5::Digest d;
            d.update(secret.data(), secret.size());
            d.finish(key.data());
        } else {
            std::memcpy(key.data(), secret.data(), secret.size());
        }
        std::uint8_t block[md5::kBlock];
        for (std::size_t i = 0; i < md5::kBlock; ++i) block[i] = key[i] ^ 0x36;
        inner = md5::State{};
        md5::compress(inner, block);
        for (std::size_t i = 0; i < md5::kBlock; ++i) block[i] = key[i] ^ 0x5c;
        outer = md5::State{};
        md5::compress(outer, block);
        if (secret.size() <= sizeof secret_head) {
            std::memcpy(secret_head, secret.data(), secret.size());
            secret_len = secret.size();
        } else {
            secret_len = SIZE_MAX;  // too long to remember: prepared afresh each time
        }
    }

    // A digest positioned after the inner pad block, ready for the message.
    md5::Digest start() const noexcept {
        md5::Digest d;
        d.state = inner;
        d.length = md5::kBlock;
        return d;
    }

    // Finishes the inner digest and runs the outer one over it. The outer hash reads a single
    // block whose padding never changes: the message is the pad block and 16 bytes, 640 bits.
    void finish(md5::Digest& in, std::uint8_t out[16]) const noexcept {
        std::uint8_t block[md5::kBlock] = {};
        in.finish(block);
        block[16] = 0x80;
        block[56] = (md5::kBlock + 16) * 8 % 256;
        block[57] = (md5::kBlock + 16) * 8 / 256;
        md5::State o = outer;
        md5::compress(o, block);
        md5::store(o, out);
    }
};

// The message words of a short stream of bytes with its MD5 padding: the part of a request's
// digests that follows the blocks both digests share. Words are only ever written whole (an OR
// into a word is one load and one store of it): the compression loads all sixteen words of a
// block at once, and a word whose bytes were stored one by one would make it wait until those
// stores reached the cache, on the chain of blocks that each wait for the last.
struct Words {
    static constexpr std::size_t kBlocks = 3;
    alignas(16) std::uint32_t w[kBlocks * 16] = {};

    // Whether n message bytes and their padding fit.
    static constexpr bool fits(std::size_t n) noexcept { return n + 9 <= kBlocks * md5::kBlock; }

    // The n bytes at src, into the stream at byte offset off (where it is still zero).
    void put(std::size_t off, const std::uint8_t* src, std::size_t n) noexcept {
        for (; n && (off & 3); ++off, ++src, --n) w[off >> 2] |= std::uint32_t{*src} << (8 * (off & 3));
        for (; n >= 4; off += 4, src += 4, n -= 4) w[off >> 2] = load_le32(src);
        for (; n; ++off, ++src, --n) w[off >> 2] |= std::uint32_t{*src} << (8 * (off & 3));
    }
    // Four little-endian bytes given as a word, at byte offset off.
    void put_word(std::size_t off, std::uint32_t v) noexcept {
        const unsigned r = 8 * (off & 3);
        w[off >> 2] |= v << r;
        if (r) w[(off >> 2) + 1] |= v >> (32 - r);
    }
    // The padding after n message bytes, for a message of `bits` bits in all; the blocks used.
    std::size_t pad(std::size_t n, std::uint64_t bits) noexcept {
        w[n >> 2] |= 0x80u << (8 * (n & 3));
        const std::size_t blocks = (n + 8) / md5::kBlock + 1;
        w[blocks * 16 - 2] = static_cast<std::uint32_t>(bits);
        w[blocks * 16 - 1] = static_cast<std::uint32_t>(bits >> 32);
        return blocks;
    }

    static std::uint32_t load_le32(const std::uint8_t* p) noexcept {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
        return v;
    }
};

HmacPads& pads_for(Bytes secret) noexcept {
    thread_local HmacPads pads;
    pads.prepare(secret);
    return pads;
}

std::uint32_t read32(Bytes v) noexcept {
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

// memcpy for the short values of attributes (mostly under 16 bytes), without a library call.
inline void copy_short(std::uint8_t* out, const std::uint8_t* in, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, in, 8);
        std::memcpy(&b, in + n - 8, 8);
        std::memcpy(out, &a, 8);
        std::memcpy(out + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, in, 4);
        std::memcpy(&b, in + n - 4, 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    } else {
        std::memcpy(out, in, n);
    }
}

}  // namespace

std::size_t put_attr(std::uint8_t* out, std::uint8_t type, Bytes value) noexcept {
    if (value.size() > kMaxValue) return 0;
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(value.size() + 2);
    if (!value.empty()) std::memcpy(out + 2, value.data(), value.size());
    return value.size() + 2;
}

std::size_t put_vsa_payload(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value) noexcept {
    if (value.size() > kMaxValue) return 0;
    out[0] = static_cast<std::uint8_t>(vendor >> 24);
    out[1] = static_cast<std::uint8_t>(vendor >> 16);
    out[2] = static_cast<std::uint8_t>(vendor >> 8);
    out[3] = static_cast<std::uint8_t>(vendor);
    out[4] = kind;
    out[5] = static_cast<std::uint8_t>(value.size() + 2);
    if (!value.empty()) std::memcpy(out + 6, value.data(), value.size());
    return value.size() + 6;
}

std::size_t put_vsa(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value) noexcept {
    if (value.size() > kMaxVendorValue) return 0;
    out[0] = kVendorSpecific;
    out[1] = static_cast<std::uint8_t>(value.size() + 8);
    return put_vsa_payload(out + 2, vendor, kind, value) + 2;
}

bool parse_ipv4(std::string_view text, std::uint8_t out[4]) noexcept {
    // Four octets of 1 to 3 digits, no leading zero, at most 255, joined by single dots.
    const char* p = text.data();
    const char* const end = p + text.size();
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        if (p == end) return false;
        unsigned d0 = static_cast<unsigned char>(*p) - '0';
        if (d0 > 9) return false;
        unsigned value = d0;
        ++p;
        if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
            if (d0 == 0) return false;  // a leading zero
            value = value * 10 + (static_cast<unsigned char>(*p) - '0');
            ++p;
            if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
                value = value * 10 + (static_cast<unsigned char>(*p) - '0');
                ++p;
                if (value > 255) return false;
                if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) return false;
            }
        }
        out[octet] = static_cast<std::uint8_t>(value);
    }
    return p == end;
}

std::size_t seal_request(std::uint8_t* pkt, std::uint8_t code, std::uint8_t identifier,
                         std::size_t attrs_len, Bytes secret, bool message_authenticator) noexcept {
    std::size_t length = kHeaderSize + attrs_len + (message_authenticator ? kMessageAuthenticatorSize : 0);
    // The header's first word in one store: the first block's compression reads it back at once.
    const std::uint8_t head[4] = {code, identifier, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::uint32_t word;
    std::memcpy(&word, head, 4);
    std::memcpy(pkt, &word, 4);
    std::memset(pkt + 4, 0, 16);
    md5::Digest ra;  // the Request Authenticator: the packet, then the secret
    if (message_authenticator && Words::fits(length % md5::kBlock + md5::kBlock + secret.size())) {
        std::uint8_t* ma = pkt + kHeaderSize + attrs_len;
        ma[0] = kMessageAuthenticator;
        ma[1] = static_cast<std::uint8_t>(kMessageAuthenticatorSize);
        std::memset(ma + 2, 0, 16);
        // Whole blocks before the Message-Authenticator's value read the same in the HMAC and
        // in the Request Authenticator: hash them for both at once. What follows them is made
        // into message words for each digest while that runs: the packet's rest (its
        // Message-Authenticator's value zero), then for the Request Authenticator the secret,
        // the value going in once the HMAC gives it.
        const HmacPads& pads = pads_for(secret);
        md5::State inner = pads.inner;
        const std::size_t shared = (length - 16) / md5::kBlock * md5::kBlock;
        for (std::size_t off = 0; off < shared; off += md5::kBlock) md5::compress2(inner, ra.state, pkt + off);
        const std::size_t rest = length - 16 - shared;  // packet bytes after those blocks, before the value
        Words in;
        in.put(0, pkt + shared, rest);
        const std::size_t in_blocks = in.pad(rest + 16, (md5::kBlock + length) * 8);
        for (std::size_t b = 0; b < in_blocks; ++b) md5::compress_words(inner, in.w + 16 * b);
        // The outer hash: one block of the inner digest and its fixed padding.
        alignas(16) std::uint32_t out[16] = {inner.h[0], inner.h[1], inner.h[2], inner.h[3], 0x80};
        out[14] = (md5::kBlock + md5::kDigest) * 8;
        md5::State mac = pads.outer;
        md5::compress_words(mac, out);
        Words req;
        req.put(0, pkt + shared, rest);
        req.put(rest + 16, secret.data(), secret.size());
        const std::size_t ra_blocks = req.pad(rest + 16 + secret.size(), (length + secret.size()) * 8);
        for (int i = 0; i < 4; ++i) req.put_word(rest + 4 * i, mac.h[i]);
        for (std::size_t b = 0; b < ra_blocks; ++b) md5::compress_words(ra.state, req.w + 16 * b);
        md5::store(mac, ma + 2);
        md5::store(ra.state, pkt + 4);
        return length;
    }
    if (message_authenticator) {
        std::uint8_t* ma = pkt + kHeaderSize + attrs_len;
        ma[0] = kMessageAuthenticator;
        ma[1] = static_cast<std::uint8_t>(kMessageAuthenticatorSize);
        std::memset(ma + 2, 0, 16);
        // Whole blocks before the Message-Authenticator's value read the same in the HMAC and
        // in the Request Authenticator: hash them for both at once.
        const HmacPads& pads = pads_for(secret);
        md5::Digest inner = pads.start();
        const std::size_t shared = (length - 16) / md5::kBlock * md5::kBlock;
        for (std::size_t off = 0; off < shared; off += md5::kBlock) md5::compress2(inner.state, ra.state, pkt + off);
        inner.length += shared;
        ra.length = shared;
        inner.update(pkt + shared, length - shared);
        pads.finish(inner, ma + 2);
        ra.update(pkt + shared, length - shared);
    } else {
        ra.update(pkt, length);
    }
    ra.update(secret.data(), secret.size());
    ra.finish(pkt + 4);
    return length;
}

const char* message(BuildError e) noexcept {
    switch (e) {
        case BuildError::none: return "";
        case BuildError::user_name_too_long:
        case BuildError::session_id_too_long:
        case BuildError::rate_too_long:
        case BuildError::attribute_too_long: return "attribute %d is too long";
        case BuildError::no_session: return "a request must name the session";
        case BuildError::no_secret: return "the shared secret must be non-empty bytes";
        case BuildError::no_rate: return "a speed change needs a rate limit";
        case BuildError::request_too_long: return "the request would be longer than 65535 bytes";
        case BuildError::vendor_length_overflow: return "a vendor attribute value must be at most 253 bytes";
    }
    return "";
}

BuildError Request::add(std::uint8_t type, Bytes value) {
    assert(count_ < std::size(parts_));
    Bytes bytes = value;
    if (hook_)
        bytes = (*hook_)(type, value);
    else if (value.size() > kMaxValue)
        return BuildError::attribute_too_long;
    parts_[count_++] = Part{bytes.data(), bytes.size(), type, hook_ != nullptr};
    return BuildError::none;
}

BuildError Request::finish(std::uint8_t code, std::uint8_t identifier, Bytes secret, Bytes change,
                           bool message_authenticator, Storage storage) const {
    if (count_ == 0) return BuildError::no_session;
    if (secret.empty()) return BuildError::no_secret;
    std::size_t attrs_len = change.size();
    for (std::size_t i = 0; i < count_; ++i) attrs_len += parts_[i].size + (parts_[i].encoded ? 0 : 2);
    const std::size_t total = kHeaderSize + attrs_len + (message_authenticator ? kMessageAuthenticatorSize : 0);
    if (total > 0xffff) return BuildError::request_too_long;
    std::uint8_t* pkt = storage(total);
    std::uint8_t* p = pkt + kHeaderSize;
    for (std::size_t i = 0; i < count_; ++i) {
        const Part& part = parts_[i];
        if (part.encoded) {
            copy_short(p, part.data, part.size);
            p += part.size;
        } else {
            p[0] = part.type;
            p[1] = static_cast<std::uint8_t>(part.size + 2);
            copy_short(p + 2, part.data, part.size);
            p += part.size + 2;
        }
    }
    copy_short(p, change.data(), change.size());
    seal_request(pkt, code, identifier, attrs_len, secret, message_authenticator);
    return BuildError::none;
}

BuildError encode_vsa(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value,
                      const AttrHook* hook, Bytes& encoded) {
    if (!hook) {
        std::size_t n = put_vsa(out, vendor, kind, value);
        if (!n) return BuildError::attribute_too_long;
        encoded = Bytes(out, n);
        return BuildError::none;
    }
    std::size_t n = put_vsa_payload(out, vendor, kind, value);
    if (!n) return BuildError::vendor_length_overflow;
    encoded = (*hook)(kVendorSpecific, Bytes(out, n));
    return BuildError::none;
}

BuildError build_request(std::uint8_t* out, std::size_t& length, std::uint8_t code, std::uint8_t identifier,
                         Bytes secret, const Session& s, Bytes change, bool message_authenticator) noexcept {
    Request request;
    if (!s.user_name.empty() && request.add(kUserName, bytes_of(s.user_name)) != BuildError::none)
        return BuildError::user_name_too_long;
    if (!s.session_id.empty() && request.add(kAcctSessionId, bytes_of(s.session_id)) != BuildError::none)
        return BuildError::session_id_too_long;
    if (s.framed_ip) request.add(kFramedIpAddress, Bytes(s.framed_ip, 4));
    if (s.nas_ip) request.add(kNasIpAddress, Bytes(s.nas_ip, 4));
    if (BuildError e = request.named(); e != BuildError::none) return e;
    if (change.size() > kMaxValue + 2) return BuildError::rate_too_long;
    auto into_out = [&](std::size_t n) {
        length = n;
        return out;
    };
    return request.finish(code, identifier, secret, change, message_authenticator, into_out);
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
    md5::Digest d;
    d.update(data.data(), 4);
    d.update(request.data() + 4, 16);
    d.update(data.data() + kHeaderSize, len - kHeaderSize);
    d.update(secret.data(), secret.size());
    d.finish(digest);
    if (CRYPTO_memcmp(digest, data.data() + 4, 16) != 0) return ReplyError::bad_signature;
    length = len;
    return ReplyError::none;
}

ReplyError check_message_authenticator(Bytes reply, Bytes request, std::size_t offset, Bytes secret) noexcept {
    std::size_t len = reply[offset + 1];
    if (len != kMessageAuthenticatorSize) return ReplyError::message_authenticator_malformed;
    const HmacPads& pads = pads_for(secret);
    md5::Digest inner = pads.start();
    inner.update(reply.data(), 4);
    inner.update(request.data() + 4, 16);
    inner.update(reply.data() + kHeaderSize, offset + 2 - kHeaderSize);
    inner.update(kZeros, 16);
    inner.update(reply.data() + offset + len, reply.size() - offset - len);
    std::uint8_t digest[16];
    pads.finish(inner, digest);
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
            cause = read32(value);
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

ReplyError verify_reply(Bytes data, Bytes request, Bytes secret, AttributeWalk walk, Reply& out) {
    std::size_t length = 0;
    if (ReplyError e = check_header(data, request, secret, length); e != ReplyError::none) return e;
    Bytes reply = data.first(length);
    std::span<const Attribute> attributes;
    if (ReplyError e = walk(reply, attributes); e != ReplyError::none) return e;
    for (const Attribute& a : attributes) {
        if (a.type != kMessageAuthenticator) continue;
        if (a.value.size() != 16) return ReplyError::message_authenticator_malformed;
        // The walk's offset is only a claim: it must hold an 18-byte attribute of this reply.
        if (a.offset < kHeaderSize || a.offset > reply.size() - kMessageAuthenticatorSize ||
            reply[a.offset + 1] != kMessageAuthenticatorSize)
            return ReplyError::message_authenticator_wrong;
        if (ReplyError e = check_message_authenticator(reply, request, a.offset, secret); e != ReplyError::none)
            return e;
    }
    out.code = reply[0];
    out.has_cause = false;
    for (const Attribute& a : attributes) {
        if (a.type != kErrorCause || a.value.size() != 4) continue;
        out.has_cause = true;
        out.cause = read32(a.value);
    }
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

}  // namespace core::radius
