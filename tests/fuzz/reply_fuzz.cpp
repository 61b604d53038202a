// Feeds arbitrary datagrams to the reply checks and the attribute walk.
//
// Most random datagrams die at the signature check, so half of the inputs are first given a
// correct Response Authenticator (and, when they hold one, a correct first Message-Authenticator):
// those reach the attribute walk, the Message-Authenticator checks and the Error-Cause reading.
#include "core/radius/packet.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <cstdint>
#include <cstring>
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
    return 0;
}
