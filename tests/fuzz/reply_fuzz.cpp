// Feeds arbitrary datagrams to the reply checks and the attribute walk, and to the verifier that
// takes its attributes from a replaced walk.
//
// Most random datagrams die at the signature check, so half of the inputs are first given a
// correct Response Authenticator (and, when they hold one, a correct first Message-Authenticator):
// those reach the attribute walk, the Message-Authenticator checks and the Error-Cause reading.
// Given the built-in walk's own attributes, the replaced-walk verifier must decide exactly as the
// plain one; given attributes whose offsets lie (moved by amounts the input picks), it must stay
// within the reply.
#include "core/radius/packet.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace r = core::radius;

namespace {

const std::uint8_t kSecret[] = {'s', '3', 'c', 'r', 'e', 't'};

std::vector<std::uint8_t> make_request() {
    std::vector<std::uint8_t> req(r::kMaxRequest);
    std::size_t len = 0;
    r::Session s{.user_name = "alice"};
    r::build_request(req.data(), len, r::kDisconnectRequest, 7, r::Bytes(kSecret, sizeof kSecret), s, {}, true);
    req.resize(len);
    return req;
}

void sign(std::vector<std::uint8_t>& d, const std::vector<std::uint8_t>& req) {
    if (d.size() < 20) return;
    std::size_t len = (std::size_t{d[2]} << 8) | d[3];
    if (len < 20 || len > d.size()) return;
    d[1] = req[1];
    std::memcpy(d.data() + 4, req.data() + 4, 16);
    // a correct first Message-Authenticator, when the framing lets one be found
    for (std::size_t off = 20; off + 2 <= len && d[off + 1] >= 2 && off + d[off + 1] <= len; off += d[off + 1]) {
        if (d[off] == r::kMessageAuthenticator && d[off + 1] == 18) {
            std::memset(d.data() + off + 2, 0, 16);
            unsigned n = 16;
            HMAC(EVP_md5(), kSecret, sizeof kSecret, d.data(), len, d.data() + off + 2, &n);
            break;
        }
    }
    std::vector<std::uint8_t> m(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(len));
    m.insert(m.end(), kSecret, kSecret + sizeof kSecret);
    MD5(m.data(), m.size(), d.data() + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> request = make_request();
    if (size == 0) return 0;
    std::vector<std::uint8_t> d(data + 1, data + size);
    if (data[0] & 1) sign(d, request);
    r::Reply reply;
    r::ReplyError e = r::check_reply(d, request, r::Bytes(kSecret, sizeof kSecret), reply);
    if (e == r::ReplyError::none && !r::answers(request[0], reply.code)) __builtin_trap();
    std::size_t seen = 0;
    r::walk_attributes(d, [&](std::uint8_t, std::size_t off, r::Bytes value) {
        if (off < 20 || off + 2 + value.size() > d.size()) __builtin_trap();
        seen += value.size();
    });
    (void)seen;
    (void)r::message(e);

    std::vector<r::Attribute> own;
    auto own_walk = [&](r::Bytes reply, std::span<const r::Attribute>& out) {
        own.clear();
        r::ReplyError walked = r::walk_attributes(
            reply, [&](std::uint8_t type, std::size_t off, r::Bytes v) { own.push_back({type, off, v}); });
        out = own;
        return walked;
    };
    r::Reply plain, hooked;
    r::ReplyError plain_e = r::verify_reply(d, request, r::Bytes(kSecret, sizeof kSecret), plain);
    r::ReplyError hooked_e = r::verify_reply(d, request, r::Bytes(kSecret, sizeof kSecret), r::AttributeWalk(own_walk), hooked);
    if (plain_e != hooked_e) __builtin_trap();
    if (plain_e == r::ReplyError::none &&
        (plain.code != hooked.code || plain.has_cause != hooked.has_cause || (plain.has_cause && plain.cause != hooked.cause)))
        __builtin_trap();

    // Every attribute claimed to be a Message-Authenticator, at an offset moved by what the
    // input's first byte says.
    const std::size_t shift = data[0] >> 1;
    auto lying_walk = [&](r::Bytes reply, std::span<const r::Attribute>& out) {
        r::ReplyError walked = own_walk(reply, out);
        for (std::size_t i = 0; i < own.size(); ++i) {
            own[i].type = r::kMessageAuthenticator;
            own[i].offset = (i & 1) ? own[i].offset + shift : own[i].offset - shift;
        }
        return walked;
    };
    r::Reply lied;
    (void)r::verify_reply(d, request, r::Bytes(kSecret, sizeof kSecret), r::AttributeWalk(lying_walk), lied);
    return 0;
}
