// RADIUS dynamic-authorization packets (RFC 5176): building Disconnect- and CoA-Requests and
// verifying a router's answer (RFC 5176 Response Authenticator, RFC 3579 Message-Authenticator).
//
// Plain bytes in, plain bytes out: no Python, no allocation. Builders write into storage the
// caller owns (kMaxRequest bytes are always enough for what build_request() accepts); the reply
// checks only read. Failures are codes, so the binding decides which exception carries them.
// Where a binding lets replaced functions of its own stand in for a step (the attribute encoder
// of a request, the attribute walk of a reply), it passes a hook, and everything else stays here.
#pragma once

#include "core/function_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::radius {

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Packet codes.
inline constexpr std::uint8_t kDisconnectRequest = 40;
inline constexpr std::uint8_t kDisconnectAck = 41;
inline constexpr std::uint8_t kDisconnectNak = 42;
inline constexpr std::uint8_t kCoaRequest = 43;
inline constexpr std::uint8_t kCoaAck = 44;
inline constexpr std::uint8_t kCoaNak = 45;

// Attribute types.
inline constexpr std::uint8_t kUserName = 1;
inline constexpr std::uint8_t kNasIpAddress = 4;
inline constexpr std::uint8_t kFramedIpAddress = 8;
inline constexpr std::uint8_t kVendorSpecific = 26;
inline constexpr std::uint8_t kAcctSessionId = 44;
inline constexpr std::uint8_t kMessageAuthenticator = 80;
inline constexpr std::uint8_t kErrorCause = 101;

inline constexpr std::uint32_t kMikrotikVendor = 14988;
inline constexpr std::uint8_t kMikrotikRateLimit = 8;

inline constexpr std::uint16_t kCoaPort = 3799;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kMaxValue = 253;        // 255 minus the type and length bytes
inline constexpr std::size_t kMaxVendorValue = 247;  // kMaxValue minus vendor id, type, length
inline constexpr std::size_t kMessageAuthenticatorSize = 18;
inline constexpr std::size_t kReceiveSize = 4096;
// Header, three text attributes of 255, two addresses of 6 and the Message-Authenticator.
inline constexpr std::size_t kMaxRequest = 20 + 3 * 255 + 2 * 6 + 18;

// ---------------------------------------------------------------------------------------------
// Building

// Writes one attribute (type, length, value) at `out` and returns the bytes written, or 0 when
// the value is longer than 253 bytes (nothing is written then).
std::size_t put_attr(std::uint8_t* out, std::uint8_t type, Bytes value) noexcept;

// Writes the payload of a Vendor-Specific attribute holding one vendor sub-attribute: the vendor
// number (4 bytes), the sub-attribute's type, its length (the value's plus 2) and the value.
// Returns the bytes written, or 0 when the length does not fit its byte (a value over 253 bytes).
std::size_t put_vsa_payload(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value) noexcept;

// Writes a Vendor-Specific attribute holding one vendor sub-attribute; 0 when `value` is longer
// than 247 bytes.
std::size_t put_vsa(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value) noexcept;

// Reads a dotted-quad IPv4 address with the strict rules of the host's address parser: exactly
// four decimal octets of one to three ASCII digits, no leading zeros, none above 255.
bool parse_ipv4(std::string_view text, std::uint8_t out[4]) noexcept;

// Finishes a request whose attributes already stand at pkt[20 .. 20 + attrs_len): writes the
// header, appends the Message-Authenticator when asked (pkt needs 18 more bytes of room then;
// it is the HMAC-MD5 over the packet with a zero Request Authenticator and its own value zeroed)
// and last the Request Authenticator, MD5 over the packet with a zero authenticator field
// followed by the secret. Returns the total length; the caller keeps it at or below 65535.
std::size_t seal_request(std::uint8_t* pkt, std::uint8_t code, std::uint8_t identifier,
                         std::size_t attrs_len, Bytes secret, bool message_authenticator) noexcept;

enum class BuildError : std::uint8_t {
    none,
    user_name_too_long,
    session_id_too_long,
    no_session,
    rate_too_long,
    attribute_too_long,  // any other attribute value over its limit
    no_secret,
    no_rate,
    request_too_long,
    vendor_length_overflow,  // a vendor value whose length no longer fits the sub-attribute's byte
};

// The refusal texts, one per error; those about a value that is too long hold one %d for the
// attribute's type.
const char* message(BuildError e) noexcept;

// An attribute encoder standing in for put_attr: a caller whose attribute function was replaced
// encodes (type, value) its own way and returns the whole attribute. The bytes it returns must
// stay valid until the request is finished. It may throw; the error passes through the builder.
using AttrHook = FunctionRef<Bytes(std::uint8_t type, Bytes value)>;

// Room for the whole request once its size is known: returns `size` writable bytes (at most
// 65535), so that the packet is written once, straight into the object that carries it. It may
// throw.
using Storage = FunctionRef<std::uint8_t*(std::size_t size)>;

// A request being put together. The caller adds the session attributes one by one in their
// fixed order (User-Name, Acct-Session-Id, Framed-IP-Address, NAS-IP-Address, each only when
// given) as it reads them, so a refusal names the first bad one; finish() then writes the
// packet. Values are not copied before that: they must stay valid until finish().
class Request {
public:
    explicit Request(const AttrHook* hook = nullptr) noexcept : hook_(hook) {}

    // Adds one session attribute (at most four): through the hook when there is one, its
    // encoding kept as it comes; else checked against the 253-byte limit (attribute_too_long,
    // nothing added).
    BuildError add(std::uint8_t type, Bytes value);

    // no_session while no session attribute was added.
    BuildError named() const noexcept { return count_ ? BuildError::none : BuildError::no_session; }

    // Writes the request into `storage`: the header, the session attributes, `change`, the
    // Message-Authenticator when asked, and the seal. Refuses, in this order: no_session,
    // no_secret (an empty secret), request_too_long (more than 65535 bytes in all).
    BuildError finish(std::uint8_t code, std::uint8_t identifier, Bytes secret, Bytes change,
                      bool message_authenticator, Storage storage) const;

private:
    struct Part {  // filled by add() before it is read
        const std::uint8_t* data;  // the value, or the hook's whole encoding
        std::size_t size;
        std::uint8_t type;
        bool encoded;
    };
    const AttrHook* hook_;
    Part parts_[4];
    std::size_t count_ = 0;
};

// Room for a Vendor-Specific attribute written by encode_vsa.
inline constexpr std::size_t kVsaSize = 8 + kMaxValue;

// A Vendor-Specific attribute with one vendor sub-attribute (the rate limit of a CoA-Request).
// Without a hook: put_vsa into `out` (kVsaSize bytes), attribute_too_long for a value over 247
// bytes. With one: the hook's encoding of type 26 with the payload of put_vsa_payload, written
// to `out` first; vendor_length_overflow for a value over 253 bytes. `encoded` receives the
// attribute.
BuildError encode_vsa(std::uint8_t* out, std::uint32_t vendor, std::uint8_t kind, Bytes value,
                      const AttrHook* hook, Bytes& encoded);

// The session details a request names; an empty view means "not given".
struct Session {
    std::string_view user_name;
    std::string_view session_id;
    const std::uint8_t* framed_ip = nullptr;  // 4 bytes, network order
    const std::uint8_t* nas_ip = nullptr;
};

// Builds a whole request into `out` (at least kMaxRequest bytes): the session attributes in
// their fixed order, then `change`, then the seal. `change` must be at most 255 bytes.
// For a CoA-Request pass the rate-limit attribute made by put_vsa as `change`.
BuildError build_request(std::uint8_t* out, std::size_t& length, std::uint8_t code, std::uint8_t identifier,
                         Bytes secret, const Session& session, Bytes change,
                         bool message_authenticator) noexcept;

// ---------------------------------------------------------------------------------------------
// Verifying a reply

enum class ReplyError : std::uint8_t {
    none,
    too_short,
    bad_length,
    other_request,
    bad_signature,
    ends_mid_attribute,
    malformed_attribute,
    message_authenticator_malformed,
    message_authenticator_wrong,
    not_an_answer,  // the text holds one %d for the reply's code
};

// The fixed refusal texts, one per error.
const char* message(ReplyError e) noexcept;

// Length, identifier and Response Authenticator, in that order. On success `length` is the
// reply's Length field: everything after it is ignored by the later steps. `request` must hold
// at least the 20 header bytes.
ReplyError check_header(Bytes data, Bytes request, Bytes secret, std::size_t& length) noexcept;

// Walks the attributes of a (cut) reply from offset 20, calling f(type, offset, value) for each.
template <class F>
ReplyError walk_attributes(Bytes reply, F&& f) {
    std::size_t off = kHeaderSize;
    const std::size_t n = reply.size();
    while (off < n) {
        if (off + 2 > n) return ReplyError::ends_mid_attribute;
        std::size_t len = reply[off + 1];
        if (len < 2 || off + len > n) return ReplyError::malformed_attribute;
        f(reply[off], off, reply.subspan(off + 2, len - 2));
        off += len;
    }
    return ReplyError::none;
}

// Verifies the Message-Authenticator whose type byte stands at `offset` of the (cut) reply:
// HMAC-MD5 keyed with the secret over the reply with the request's Request Authenticator in
// place of its own and this attribute's value zeroed.
ReplyError check_message_authenticator(Bytes reply, Bytes request, std::size_t offset, Bytes secret) noexcept;

struct Reply {
    std::uint8_t code = 0;
    bool has_cause = false;
    std::uint32_t cause = 0;  // the last Error-Cause attribute with a 4-byte value
};

// Everything but the code check: header, attribute walk, every Message-Authenticator, and the
// Error-Cause. The caller then decides whether `out.code` answers its request (answers()); that
// order gives the same result as checking the code before reading the cause, since reading the
// cause cannot fail.
ReplyError verify_reply(Bytes data, Bytes request, Bytes secret, Reply& out) noexcept;

// Whether `reply_code` is one of the two answers to `request_code`.
bool answers(std::uint8_t request_code, std::uint8_t reply_code) noexcept;

// verify_reply followed by the code check against the fixed answer table.
ReplyError check_reply(Bytes data, Bytes request, Bytes secret, Reply& out) noexcept;

// One attribute of a reply as a walk reports it: its type, the offset of its type byte in the
// reply, and its value.
struct Attribute {
    std::uint8_t type = 0;
    std::size_t offset = 0;
    Bytes value;
};

// An attribute walk standing in for walk_attributes: a caller whose walk was replaced reports
// the attributes of the (cut) reply its own way. The span it sets must stay valid until
// verify_reply returns. It may return an error for a malformed attribute area, or throw.
using AttributeWalk = FunctionRef<ReplyError(Bytes reply, std::span<const Attribute>& attributes)>;

// verify_reply with the attributes taken from `walk`: after the header checks, the walk's error
// if it reports one; then every Message-Authenticator it lists, in its order (a value that is not
// 16 bytes is malformed; one whose offset does not hold an 18-byte attribute of the reply, or
// whose HMAC differs, is wrong); the cause is the last listed Error-Cause with a 4-byte value.
// Given the built-in walk's own attributes it decides exactly as verify_reply does.
ReplyError verify_reply(Bytes data, Bytes request, Bytes secret, AttributeWalk walk, Reply& out);

}  // namespace core::radius
