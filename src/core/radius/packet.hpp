// RADIUS dynamic-authorization packets (RFC 5176): building Disconnect- and CoA-Requests and
// verifying a router's answer (RFC 5176 Response Authenticator, RFC 3579 Message-Authenticator).
//
// Plain bytes in, plain bytes out: no Python, no allocation. Builders write into a buffer the
// caller owns (kMaxRequest bytes are always enough for what build_request() accepts); the reply
// checks only read. Failures are codes, so the binding decides which exception carries them.
#pragma once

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

// The session details a request names; an empty view means "not given".
struct Session {
    std::string_view user_name;
    std::string_view session_id;
    const std::uint8_t* framed_ip = nullptr;  // 4 bytes, network order
    const std::uint8_t* nas_ip = nullptr;
};

enum class BuildError : std::uint8_t { none, user_name_too_long, session_id_too_long, no_session, rate_too_long };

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

// ---------------------------------------------------------------------------------------------
// Error-Cause texts for staff: lower-case clauses without a full stop, in RFC 5176 order.

struct ErrorCauseText {
    std::uint32_t cause;
    const char* text;
};
std::span<const ErrorCauseText> error_cause_texts() noexcept;
const char* error_cause_text(std::uint32_t cause) noexcept;  // nullptr when there is none

}  // namespace core::radius
