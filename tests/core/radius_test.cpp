// Dynamic-authorization packets: known answers for the builders (checked against an
// independent encoder and by hand), and the reply checks in their order.
#include "core/radius/packet.hpp"
#include "core/radius/md5.hpp"
#include "core/radius/wording.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>
#include <random>

#include <cstring>
#include <string>
#include <vector>

namespace r = core::radius;
using Buf = std::vector<std::uint8_t>;

namespace {

// Turns two digits at a time into one byte, so "2807" gives 0x28, 0x07. A last unpaired digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
Buf hex(std::string_view h) {
    Buf out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

const r::Bytes kSecret = r::bytes_of("s3cret");

// Builds into a buffer of exactly kMaxRequest bytes and cuts it to the length reported. `len`
// starts at 0, so a refusal that leaves it alone yields an empty packet. The check is an EXPECT
// because ASSERT macros do not compile in a function that returns a value.
Buf build(std::uint8_t code, std::uint8_t id, const r::Session& s, r::Bytes change, bool ma,
          r::BuildError expect = r::BuildError::none) {
    Buf out(r::kMaxRequest);
    std::size_t len = 0;
    EXPECT_EQ(r::build_request(out.data(), len, code, id, kSecret, s, change, ma), expect);
    out.resize(len);
    return out;
}

// An answer to `request`, signed independently of the code under test (OpenSSL's one-shot
// MD5 and HMAC). `ma_at_end` appends a Message-Authenticator computed as RFC 3579 says.
Buf answer(const Buf& request, std::uint8_t code, Buf attrs, bool ma_at_end = false, std::string_view secret = "s3cret") {
    // The Message-Authenticator is 18 bytes: type 80, length 18 and a 16-byte value. The value
    // must be zero while the HMAC is computed, so zeros go in first and are overwritten below.
    if (ma_at_end) {
        attrs.push_back(80);
        attrs.push_back(18);
        attrs.insert(attrs.end(), 16, 0);
    }
    // 20 bytes of header come before the attributes: code, identifier, two bytes of length (high
    // byte first) and the 16-byte authenticator.
    std::size_t len = 20 + attrs.size();
    Buf pkt(len);
    pkt[0] = code;
    pkt[1] = request[1];
    pkt[2] = static_cast<std::uint8_t>(len >> 8);
    pkt[3] = static_cast<std::uint8_t>(len);
    // A reply is signed with the request's authenticator in this field. Both digests below depend
    // on it, and only the final MD5 replaces it.
    std::memcpy(pkt.data() + 4, request.data() + 4, 16);
    if (!attrs.empty()) std::memcpy(pkt.data() + 20, attrs.data(), attrs.size());
    if (ma_at_end) {
        unsigned mlen = 16;
        // This has to run before the MD5, which covers the finished Message-Authenticator value
        // too.
        HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), pkt.data(), pkt.size(), pkt.data() + len - 16, &mlen);
    }
    // The signature is the MD5 of the packet followed by the secret. The secret is appended to a
    // copy because it must not be sent.
    Buf signing = pkt;
    signing.insert(signing.end(), secret.begin(), secret.end());
    MD5(signing.data(), signing.size(), pkt.data() + 4);
    return pkt;
}

// Runs the reply check with kSecret and returns the message text, which is empty on success. `out`
// is overwritten on failure too, with whatever the fresh Reply then holds, so a reused Reply
// carries nothing over from an earlier call.
std::string check(const Buf& data, const Buf& request, r::Reply* out = nullptr) {
    r::Reply reply;
    r::ReplyError e = r::check_reply(data, request, kSecret, reply);
    if (out) *out = reply;
    return r::message(e);
}

const std::uint8_t kFramed[4] = {10, 0, 0, 5};
const std::uint8_t kNas[4] = {192, 0, 2, 1};

Buf rate_attr(std::string_view rate) {
    // The 8 bytes around the rate are type, length, four of vendor number, vendor type and vendor
    // length. "10M/20M" has 7 characters, so the result is 15 bytes. put_vsa reports 0 for a rate
    // above 247 bytes, which would leave this buffer empty.
    Buf v(8 + rate.size());
    v.resize(r::put_vsa(v.data(), r::kMikrotikVendor, r::kMikrotikRateLimit, r::bytes_of(rate)));
    return v;
}

}  // namespace

TEST(RadiusBuild, DisconnectKnownAnswers) {
    r::Session s{.user_name = "alice"};
    // The Length field 002d is 45: a 20-byte header, 7 bytes for the name and 18 for the
    // Message-Authenticator. Without the latter it is 001b, 27, and the Request Authenticator
    // changes as well since it covers the whole packet.
    EXPECT_EQ(build(40, 7, s, {}, true),
              hex("2807002d55b37b976e445159563f6c23ee889f460107616c6963655012cc29dd46f6d3af5e106025f4f61ac458"));
    EXPECT_EQ(build(40, 7, s, {}, false), hex("2807001bb418027190a4d8c63bac28d33fc213e10107616c696365"));
}

TEST(RadiusBuild, CoaKnownAnswerWithEverySessionDetail) {
    r::Session s{.user_name = "alice", .session_id = "81a00001", .framed_ip = kFramed, .nas_ip = kNas};
    Buf rate = rate_attr("10M/20M");
    EXPECT_EQ(rate, hex("1a0f00003a8c080931304d2f32304d"));
    // Pins the order of attributes as well as the digests: types 1, 44 (2c), 8 and 4, then the
    // rate, then the Message-Authenticator. The Length 0052 is 82, that is 20 + 7 + 10 + 6 + 6 +
    // 15 + 18.
    EXPECT_EQ(build(43, 200, s, rate, true),
              hex("2bc80052ecc24fbca5d1e861ce5171e6374c694f0107616c6963652c0a383161303030303108060a0000050406c0000201"
                  "1a0f00003a8c080931304d2f32304d5012278778594a42cbf569ada1b8fe10ad74"));
}

TEST(RadiusBuild, SessionDetailsAreRequiredAndLimited) {
    // A rate change alone does not name a session, so the request is refused even though it has
    // something to carry.
    build(40, 1, r::Session{}, rate_attr("10M/20M"), true, r::BuildError::no_session);
    std::string name(253, 'a');
    // An attribute's length is one byte and counts its own two header bytes, so 253 is the longest
    // value: 253 + 2 = 255. One more character, added below, must be refused.
    EXPECT_EQ(build(40, 1, r::Session{.user_name = name}, {}, true).size(), 20u + 255 + 18);
    name.push_back('a');
    build(40, 1, r::Session{.user_name = name}, {}, true, r::BuildError::user_name_too_long);
    build(40, 1, r::Session{.user_name = "a", .session_id = name}, {}, true, r::BuildError::session_id_too_long);

    std::uint8_t buf[300];
    std::string rate(247, '1');
    // The vendor header takes 8 bytes, which leaves 247 for the value: 247 + 8 = 255. The encoders
    // report a refusal as length 0, distinct from the 2 bytes that an empty value takes.
    EXPECT_EQ(r::put_vsa(buf, r::kMikrotikVendor, 8, r::bytes_of(rate)), 255u);
    rate.push_back('1');
    EXPECT_EQ(r::put_vsa(buf, r::kMikrotikVendor, 8, r::bytes_of(rate)), 0u);
    EXPECT_EQ(r::put_attr(buf, 1, r::bytes_of(std::string(254, 'x'))), 0u);
    EXPECT_EQ(r::put_attr(buf, 1, {}), 2u);
}

TEST(RadiusBuild, LongestRequestFitsTheBuffer) {
    std::string text(253, 'x');
    r::Session s{.user_name = text, .session_id = text, .framed_ip = kFramed, .nas_ip = kNas};
    // Every part is at its limit here: 20 + 255 + 255 + 6 + 6 + 255 + 18 = 815. Since build passes
    // a buffer of exactly kMaxRequest bytes, a new session attribute would need that constant
    // raised along with it.
    EXPECT_EQ(build(43, 1, s, rate_attr(std::string(247, 'r')), true).size(), r::kMaxRequest);
}

TEST(RadiusBuild, LongSecretIsHashedForTheHmacKey) {
    // A secret longer than an MD5 block is replaced by its digest as the HMAC key (RFC 2104).
    std::string secret(100, 'k');
    Buf out(r::kMaxRequest);
    std::size_t len = 0;
    r::Session s{.user_name = "alice"};
    ASSERT_EQ(r::build_request(out.data(), len, 40, 9, r::bytes_of(secret), s, {}, true), r::BuildError::none);
    out.resize(len);
    Buf zeroed = out;
    // Restores the state the HMAC was computed over: the Request Authenticator and the
    // Message-Authenticator's own value both zero. The latter is found at len - 16 because that
    // attribute comes last.
    std::memset(zeroed.data() + 4, 0, 16);
    std::memset(zeroed.data() + len - 16, 0, 16);
    std::uint8_t mac[16];
    unsigned mlen = 16;
    HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), zeroed.data(), zeroed.size(), mac, &mlen);
    EXPECT_EQ(0, std::memcmp(mac, out.data() + len - 16, 16));
}

TEST(RadiusMd5, MatchesOpenSslAcrossPaddingBoundaries) {
    // Every length through several blocks, fed whole and as two uneven updates, so that the
    // 55/56/63/64-byte padding edges and the buffered and direct block paths all run.
    Buf data(300);
    // The odd multiplier makes the bytes differ across any 256 in a row, so a block read from the
    // wrong offset changes the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::uint8_t want[16], whole[16], split[16];
        MD5(data.data(), n, want);
        r::md5::Digest a;
        a.update(data.data(), n);
        a.finish(whole);
        r::md5::Digest b;
        // For n = 100 the pieces are 66 and 34 bytes, so the first leaves 2 bytes buffered after a
        // whole block. For n = 1 the first piece is empty, which must leave the digest unchanged.
        std::size_t cut = n * 2 / 3;
        b.update(data.data(), cut);
        b.update(data.data() + cut, n - cut);
        b.finish(split);
        ASSERT_EQ(0, std::memcmp(want, whole, 16)) << n;
        ASSERT_EQ(0, std::memcmp(want, split, 16)) << n;
    }
    // Two states through one block at once end as each would alone.
    r::md5::State one, two, one_alone, two_alone;
    // `two` takes a block beforehand so that the states differ when compress2 gets them. From
    // equal states both results would be the same, and a swap of the two would go unnoticed.
    r::md5::compress(two, data.data() + 64);
    r::md5::compress(two_alone, data.data() + 64);
    r::md5::compress2(one, two, data.data());
    r::md5::compress(one_alone, data.data());
    r::md5::compress(two_alone, data.data());
    EXPECT_EQ(0, std::memcmp(one.h, one_alone.h, 16));
    EXPECT_EQ(0, std::memcmp(two.h, two_alone.h, 16));
}

TEST(RadiusBuild, SignaturesMatchAnIndependentSignerForEveryLayout) {
    // The user name's length moves the Message-Authenticator across the block boundaries, so
    // the blocks hashed for the HMAC and the Request Authenticator together change in number
    // and end; secrets of one block and longer take the hashed-key path, and switching secrets
    // between calls must not reuse the previous secret's HMAC key.
    const std::string secrets[] = {"s3cret", "s3creT", "k", std::string(64, 'k'), std::string(65, 'k'),
                                   std::string(100, 'q')};
    Buf rate = rate_attr("10M/20M");
    // With secrets in the inner loop, the secret changes after every two builds. "s3cret" and
    // "s3creT" have the same length and differ only in the last letter, so a stored key matched by
    // length or by its first bytes would be caught.
    for (std::size_t name_len = 1; name_len <= 253; ++name_len) {
        std::string name(name_len, 'u');
        for (const std::string& secret : secrets) {
            for (bool ma : {true, false}) {
                r::Session s{.user_name = name, .session_id = "81a00001", .framed_ip = kFramed};
                Buf out(r::kMaxRequest);
                std::size_t len = 0;
                ASSERT_EQ(r::build_request(out.data(), len, 43, 9, r::bytes_of(secret), s, rate, ma), r::BuildError::none);
                out.resize(len);
                Buf zeroed = out;
                // The request's own authenticator counts as 16 zero bytes in both digests, so it
                // is cleared whether or not there is a Message-Authenticator.
                std::memset(zeroed.data() + 4, 0, 16);
                if (ma) {
                    // Confirms that the last attribute really is type 80 before its value is
                    // cleared and compared. Otherwise a misplaced attribute would show up only as
                    // a digest mismatch.
                    ASSERT_EQ(zeroed[len - 18], 80);
                    std::memset(zeroed.data() + len - 16, 0, 16);
                    std::uint8_t mac[16];
                    unsigned mlen = 16;
                    HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), zeroed.data(), zeroed.size(), mac, &mlen);
                    ASSERT_EQ(0, std::memcmp(mac, out.data() + len - 16, 16)) << name_len << " " << secret;
                    // The Request Authenticator covers the finished Message-Authenticator, so the
                    // computed value goes back in before the MD5 below.
                    std::memcpy(zeroed.data() + len - 16, mac, 16);
                }
                zeroed.insert(zeroed.end(), secret.begin(), secret.end());
                std::uint8_t auth[16];
                MD5(zeroed.data(), zeroed.size(), auth);
                ASSERT_EQ(0, std::memcmp(auth, out.data() + 4, 16)) << name_len << " " << secret << " " << ma;
            }
        }
    }
}

// An attribute hook that encodes as put_attr does into storage of its own, recording each call.
struct RecordingHook {
    std::vector<std::pair<int, Buf>> calls;
    std::vector<Buf> encoded;  // reserved up front: views into it must stay valid
    RecordingHook() { encoded.reserve(8); }
    // Copies the value for later comparison, because the view passed in need not outlive the call.
    // The returned view points into `encoded`, so the hook must live as long as those bytes are
    // used.
    r::Bytes operator()(std::uint8_t type, r::Bytes value) {
        calls.emplace_back(type, Buf(value.begin(), value.end()));
        Buf& out = encoded.emplace_back(value.size() + 2);
        out[0] = type;
        // The length is cut to one byte: a 253-byte value gives 255, while larger ones wrap. The
        // vendor attribute test expects that same wrapped byte.
        out[1] = static_cast<std::uint8_t>(value.size() + 2);
        std::copy(value.begin(), value.end(), out.begin() + 2);
        return out;
    }
};

// Finishes a request as code 43, identifier 9. The packet goes into memory that the callback
// provides once the size is known, so there is no fixed limit as in build. If the callback is not
// reached, the result is empty.
Buf finish(const r::Request& req, r::Bytes change, bool ma, r::BuildError expect = r::BuildError::none,
           r::Bytes secret = kSecret) {
    Buf out;
    auto storage = [&](std::size_t n) {
        out.resize(n);
        return out.data();
    };
    EXPECT_EQ(req.finish(43, 9, secret, change, ma, storage), expect);
    return out;
}

TEST(RadiusBuild, HookEncodesEverySessionAttributeInOrder) {
    // Through a hook that encodes as the built-in encoder does, the packet is the same, and the
    // hook sees each session attribute once, in the fixed order, with its raw value.
    RecordingHook recording;
    // `hook` refers to `recording` and does not copy it, which is why the calls can be read from
    // `recording` afterwards.
    r::AttrHook hook(recording);
    r::Request hooked(&hook), plain;
    // Both requests get the same attributes in the same order, so the hook is the only difference
    // between them.
    for (r::Request* req : {&hooked, &plain}) {
        ASSERT_EQ(req->add(r::kUserName, r::bytes_of("alice")), r::BuildError::none);
        ASSERT_EQ(req->add(r::kAcctSessionId, r::bytes_of("81a00001")), r::BuildError::none);
        ASSERT_EQ(req->add(r::kFramedIpAddress, r::Bytes(kFramed, 4)), r::BuildError::none);
        ASSERT_EQ(req->add(r::kNasIpAddress, r::Bytes(kNas, 4)), r::BuildError::none);
    }
    Buf rate = rate_attr("10M/20M");
    Buf expected = build(43, 9, r::Session{.user_name = "alice", .session_id = "81a00001", .framed_ip = kFramed,
                                           .nas_ip = kNas},
                         rate, true);
    EXPECT_EQ(finish(hooked, rate, true), expected);
    EXPECT_EQ(finish(plain, rate, true), expected);
    std::vector<int> kinds;
    for (const auto& [kind, value] : recording.calls) kinds.push_back(kind);
    // Type 26 is missing although the packet carries a rate: the change arrives already encoded
    // and is not passed through the hook, and neither is the Message-Authenticator.
    EXPECT_EQ(kinds, (std::vector<int>{1, 44, 8, 4}));
    EXPECT_EQ(recording.calls[2].second, Buf(kFramed, kFramed + 4));
}

TEST(RadiusBuild, HookEncodingIsTakenAsItComes) {
    // Whatever the hook returns stands in the packet and counts in its Length; the 253-byte limit
    // is the built-in encoder's, and only the whole packet is bounded.
    Buf big(300, 'x');
    Buf huge(0xffff, 'y');
    r::Bytes answer_with = big;
    // `answer_with` is captured by reference, so assigning to it later changes what the same hook
    // returns.
    auto encode = [&](std::uint8_t, r::Bytes) { return answer_with; };
    r::AttrHook hook(encode);

    r::Request req(&hook);
    // The name has 400 bytes, which the built-in encoder would refuse. With a hook only the
    // encoded bytes count, here 300.
    ASSERT_EQ(req.add(r::kUserName, r::bytes_of(std::string(400, 'a'))), r::BuildError::none);
    Buf pkt = finish(req, {}, false);
    ASSERT_EQ(pkt.size(), 20u + 300);
    // The Length field is read high byte first: 320 is 0x0140, so the bytes are 1 and 64.
    EXPECT_EQ((pkt[2] << 8) | pkt[3], 320);
    EXPECT_EQ(Buf(pkt.begin() + 20, pkt.end()), big);

    // 65535 bytes of attribute plus the 20-byte header exceed what the two-byte Length field can
    // hold. The refusal is expected from finish, where the whole size is known.
    answer_with = huge;
    r::Request too_long(&hook);
    too_long.add(r::kUserName, r::bytes_of("a"));
    finish(too_long, {}, false, r::BuildError::request_too_long);

    r::Request plain;
    // A refused attribute is not kept, so the request still names no session. It does not spoil
    // the request either: after a valid name is added, the only complaint left is the empty
    // secret.
    EXPECT_EQ(plain.add(r::kUserName, r::bytes_of(std::string(254, 'a'))), r::BuildError::attribute_too_long);
    EXPECT_EQ(plain.named(), r::BuildError::no_session);
    finish(plain, {}, true, r::BuildError::no_session);
    plain.add(r::kUserName, r::bytes_of("a"));
    finish(plain, {}, true, r::BuildError::no_secret, {});
}

TEST(RadiusBuild, VendorAttributeWithAndWithoutHook) {
    struct Case {
        std::size_t value_size;
        bool hooked;
        r::BuildError error;
    } cases[] = {
        {247, false, r::BuildError::none},
        {248, false, r::BuildError::attribute_too_long},
        {248, true, r::BuildError::none},  // the hook's own limits apply
        {253, true, r::BuildError::none},
        {254, true, r::BuildError::vendor_length_overflow},
    };
    // Two limits meet here. Unhooked, 247 + 8 = 255 fills the outer length byte. Hooked, only the
    // vendor length, value plus 2, has to fit a byte: 253 gives 255 and passes, while 254 gives
    // 256 and is refused.
    for (const auto& c : cases) {
        RecordingHook recording;
        r::AttrHook hook(recording);
        Buf value(c.value_size, 'v');
        std::uint8_t buf[r::kVsaSize];
        r::Bytes encoded;
        ASSERT_EQ(r::encode_vsa(buf, r::kMikrotikVendor, 8, value, c.hooked ? &hook : nullptr, encoded), c.error)
            << c.value_size << " " << c.hooked;
        if (c.error != r::BuildError::none) {
            // The vendor length is part of what the hook receives, so an overflow has to be
            // refused before the hook is called.
            EXPECT_TRUE(recording.calls.empty());
            continue;
        }
        // The payload starts with the vendor number 14988 (00003a8c) and the vendor type 8. The
        // vendor length that follows counts itself, the vendor type and the value.
        Buf payload = hex("00003a8c08");
        payload.push_back(static_cast<std::uint8_t>(c.value_size + 2));
        payload.insert(payload.end(), value.begin(), value.end());
        Buf attr(payload.size() + 2);
        attr[0] = 26;
        // For the 253-byte value the attribute is 261 bytes and this byte wraps to 5.
        // RecordingHook wraps in the same way, so the comparison holds.
        attr[1] = static_cast<std::uint8_t>(attr.size());
        std::copy(payload.begin(), payload.end(), attr.begin() + 2);
        EXPECT_EQ(Buf(encoded.begin(), encoded.end()), attr) << c.value_size;
        if (c.hooked) {
            ASSERT_EQ(recording.calls.size(), 1u);
            // The hook gets the type and the payload without the outer two-byte header, which it
            // has to add itself.
            EXPECT_EQ(recording.calls[0].first, 26);
            EXPECT_EQ(recording.calls[0].second, payload);
        }
    }
}

TEST(RadiusBuild, RefusalTexts) {
    // These are templates: %d stays in the text for the caller to fill in. A user name that is too
    // long shares its text with any other attribute, though the error values differ.
    EXPECT_STREQ(r::message(r::BuildError::attribute_too_long), "attribute %d is too long");
    EXPECT_STREQ(r::message(r::BuildError::user_name_too_long), "attribute %d is too long");
    EXPECT_STREQ(r::message(r::BuildError::no_session), "a request must name the session");
    EXPECT_STREQ(r::message(r::BuildError::no_secret), "the shared secret must be non-empty bytes");
    EXPECT_STREQ(r::message(r::BuildError::no_rate), "a speed change needs a rate limit");
    EXPECT_STREQ(r::message(r::BuildError::request_too_long), "the request would be longer than 65535 bytes");
}

TEST(RadiusIpv4, StrictDottedQuads) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.5", true},   {"255.255.255.255", true}, {"0.0.0.0", true},    {"1.2.3", false},
        {"1.2.3.4.5", false}, {"256.1.1.1", false},      {"01.2.3.4", false},  {"1.2.3.", false},
        {".1.2.3", false},    {"1..2.3", false},         {"1.2.3.4 ", false},  {"1.2.3.0004", false},
        {"::1", false},       {"router.example", false}, {"", false},          {"1.2.3.4/32", false},
    };
    for (const auto& c : cases) {
        std::uint8_t out[4];
        EXPECT_EQ(r::parse_ipv4(c.text, out), c.ok) << c.text;
    }
    std::uint8_t out[4];
    ASSERT_TRUE(r::parse_ipv4("192.0.2.1", out));
    EXPECT_EQ(Buf(out, out + 4), (Buf{192, 0, 2, 1}));

    // Against a plain reading of the rule (four octets of 1 to 3 digits, no leading zero, at
    // most 255, single dots), on random texts of digits and dots.
    auto plain = [](const std::string& t, std::uint8_t o[4]) {
        // `pos` moves through the text once. Each octet after the first must be preceded by
        // exactly one dot.
        std::size_t pos = 0;
        for (int octet = 0; octet < 4; ++octet) {
            if (octet > 0) {
                if (pos >= t.size() || t[pos] != '.') return false;
                ++pos;
            }
            // Up to four digits are taken although three are allowed. The fourth shows that the
            // run is too long, and stopping there keeps `value` below 10000, so it cannot
            // overflow.
            std::size_t start = pos;
            unsigned value = 0;
            while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && pos - start < 4) value = value * 10 + (t[pos++] - '0');
            // The leading-zero rule applies only to runs of two or more digits, so "0" passes and
            // "01" does not.
            if (pos - start == 0 || pos - start > 3 || value > 255 || (pos - start > 1 && t[start] == '0')) return false;
            o[octet] = static_cast<std::uint8_t>(value);
        }
        return pos == t.size();
    };
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 100000; ++i) {
        // Lengths run from 0 to 16, one more than the 15 characters of the longest valid address.
        std::string t(rng() % 17, '.');
        // Dots fill three of the 17 places, and the extra 2, 5, 1, 5 make octets near 255 more
        // frequent. Evenly drawn characters would produce fewer texts that come close to being
        // valid.
        for (auto& c : t) c = "0123456789...2515"[rng() % 17];
        std::uint8_t a[4] = {}, b[4] = {};
        const bool ok = r::parse_ipv4(t, a);
        ASSERT_EQ(ok, plain(t, b)) << t;
        // The octets are compared only after success, so nothing is asked of `out` when the text
        // is refused.
        if (ok) {
            ASSERT_EQ(Buf(a, a + 4), Buf(b, b + 4)) << t;
        }
    }
}

class RadiusReply : public ::testing::Test {
protected:
    // A Disconnect-Request with identifier 7, rebuilt for each test. The replies written in hex
    // under KnownAnswers are signed over this request's authenticator, so changing the name,
    // identifier or secret here means computing them again.
    Buf request = build(40, 7, r::Session{.user_name = "alice"}, {}, true);
};

TEST_F(RadiusReply, KnownAnswers) {
    r::Reply reply;
    EXPECT_EQ(check(hex("290700140c5ed49868bec0c21ab711a1052deba0"), request, &reply), "");
    EXPECT_EQ(reply.code, 41);
    EXPECT_FALSE(reply.has_cause);
    // The Length 002c is 44: header 20, Error-Cause 6, Message-Authenticator 18. The cause bytes
    // 000001f7 are 503.
    EXPECT_EQ(check(hex("2a07002cc25865c096a2e8f983753f22198795e86506000001f750123e005526691c07a902b93545cbb936b5"),
                    request, &reply),
              "");
    EXPECT_EQ(reply.code, 42);
    EXPECT_TRUE(reply.has_cause);
    EXPECT_EQ(reply.cause, 503u);
}

TEST_F(RadiusReply, FramingFailures) {
    Buf ack = answer(request, 41, {});
    EXPECT_EQ(check(Buf(ack.begin(), ack.begin() + 19), request), "the reply is too short");

    Buf trailing = ack;  // Length 20 in 30 bytes: the rest is neither signed nor parsed
    trailing.insert(trailing.end(), 10, 0xff);
    EXPECT_EQ(check(trailing, request), "");

    // 19 is less than the header itself and 40 is more than the 30 bytes received. Both are below
    // 256, so the low byte is all that needs changing.
    for (std::uint8_t len : {19, 40}) {
        Buf b = trailing;
        b[3] = len;
        EXPECT_EQ(check(b, request), "the reply's length is wrong") << int(len);
    }
    Buf other = ack;
    // A changed identifier breaks the signature as well, so this message also shows that the
    // identifier is compared first.
    other[1] = 8;
    EXPECT_EQ(check(other, request), "the reply answers a different request");
}

TEST_F(RadiusReply, SignatureIsCheckedBeforeAttributesAndCode) {
    // A garbled attribute area and a wrong code under a foreign secret still read as a
    // signature problem.
    Buf forged = answer(request, 44, {1, 0}, false, "other");
    EXPECT_EQ(check(forged, request), "the reply's signature is wrong (is the shared secret the same on both sides?)");
    Buf flipped = answer(request, 41, {});
    // Byte 5 lies in the authenticator, so the header fields checked earlier stay valid.
    flipped[5] ^= 1;
    EXPECT_EQ(check(flipped, request), "the reply's signature is wrong (is the shared secret the same on both sides?)");
}

TEST_F(RadiusReply, AttributeWalk) {
    struct Case {
        Buf attrs;
        const char* text;
    } cases[] = {
        {{18}, "the reply ends in the middle of an attribute"},
        {{18, 0}, "the reply has a malformed attribute"},
        {{18, 1}, "the reply has a malformed attribute"},
        {{18, 5, 'a'}, "the reply has a malformed attribute"},
        {{18, 2}, ""},
        {{18, 3, 'a', 18, 2}, ""},
    };
    // Each attribute area is properly signed, so the reply passes the signature check and the walk
    // decides the result. A length below 2 cannot cover its own header, {18, 5, 'a'} claims five
    // bytes where three exist, and {18, 2} is a valid empty attribute.
    for (const auto& c : cases) EXPECT_EQ(check(answer(request, 41, c.attrs), request), c.text);

    Buf reply = answer(request, 41, {18, 3, 'a', 18, 2});
    std::vector<std::size_t> offsets, sizes;
    EXPECT_EQ(r::walk_attributes(reply, [&](std::uint8_t, std::size_t off, r::Bytes v) {
                  offsets.push_back(off);
                  sizes.push_back(v.size());
              }),
              r::ReplyError::none);
    // Offsets count from the start of the packet and point at the attribute's type byte: the first
    // is at 20 and takes 3 bytes, so the second is at 23. Sizes are those of the value alone.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{20, 23}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0}));
}

TEST_F(RadiusReply, MessageAuthenticator) {
    EXPECT_EQ(check(answer(request, 41, {}, true), request), "");
    // 15 bytes of value
    Buf short_ma = {80, 17};
    short_ma.insert(short_ma.end(), 15, 0);
    EXPECT_EQ(check(answer(request, 41, short_ma), request), "the reply's Message-Authenticator is malformed");
    // computed over the reply's own authenticator field instead of the request's
    Buf reply = answer(request, 41, {}, true);
    Buf wrong = reply;
    std::memset(wrong.data() + 20 + 2, 0, 16);
    Buf mac_input = wrong;
    // The HMAC is computed with other bytes in the authenticator field, so it cannot match one
    // computed with the request's authenticator.
    std::memcpy(mac_input.data() + 4, "0123456789abcdef", 16);
    std::memcpy(wrong.data() + 4, "0123456789abcdef", 16);
    unsigned mlen = 16;
    HMAC(EVP_md5(), "s3cret", 6, mac_input.data(), mac_input.size(), wrong.data() + 22, &mlen);
    Buf resign = wrong;
    // Signs the changed reply again with the request's authenticator in place. Without this the
    // check would stop at the signature and not get to the Message-Authenticator.
    std::memcpy(resign.data() + 4, request.data() + 4, 16);
    resign.insert(resign.end(), {'s', '3', 'c', 'r', 'e', 't'});
    MD5(resign.data(), resign.size(), wrong.data() + 4);
    EXPECT_EQ(check(wrong, request), "the reply's Message-Authenticator is wrong");
    // an Error-Cause after the Message-Authenticator is covered by it
    Buf two = answer(request, 42, {101, 6, 0, 0, 1, 0xf7}, true);
    EXPECT_EQ(check(two, request), "");
}

TEST_F(RadiusReply, EveryMessageAuthenticatorIsVerifiedWithOnlyItsOwnValueZeroed) {
    // Both values are the HMAC over the reply with both zeroed: a check that zeroed every
    // Message-Authenticator at once would accept it; verifying each with only its own value
    // zeroed does not.
    Buf attrs = {80, 18};
    attrs.insert(attrs.end(), 16, 0);
    attrs.push_back(80);
    attrs.push_back(18);
    attrs.insert(attrs.end(), 16, 0);
    Buf pkt = answer(request, 41, attrs);
    // answer has put the reply's signature here. The HMAC needs the request's authenticator
    // instead, and so does the MD5 that signs the packet again below.
    std::memcpy(pkt.data() + 4, request.data() + 4, 16);
    unsigned mlen = 16;
    std::uint8_t mac[16];
    HMAC(EVP_md5(), "s3cret", 6, pkt.data(), pkt.size(), mac, &mlen);
    // The first attribute starts at 20 and the second at 38, so their values are at 22 and 40.
    std::memcpy(pkt.data() + 22, mac, 16);
    std::memcpy(pkt.data() + 40, mac, 16);
    Buf resign = pkt;
    resign.insert(resign.end(), {'s', '3', 'c', 'r', 'e', 't'});
    MD5(resign.data(), resign.size(), pkt.data() + 4);
    EXPECT_EQ(check(pkt, request), "the reply's Message-Authenticator is wrong");
}

TEST_F(RadiusReply, CodeAndErrorCause) {
    Buf coa = build(43, 7, r::Session{.user_name = "alice"}, rate_attr("10M/20M"), true);
    // 41 answers a disconnect and does not fit a request with code 43. The signature is good, so
    // only the code can be the cause.
    EXPECT_EQ(check(answer(coa, 41, {}), coa), "the reply is not an answer to this kind of request (code %d)");
    r::Reply reply;
    EXPECT_EQ(check(answer(coa, 44, {101, 6, 0, 0, 0, 201}), coa, &reply), "");
    EXPECT_EQ(reply.code, 44);
    EXPECT_EQ(reply.cause, 201u);
    // the last 4-byte Error-Cause wins; others are skipped
    EXPECT_EQ(check(answer(request, 42, {101, 6, 0, 0, 0, 201, 101, 6, 0, 0, 1, 0xf7, 101, 4, 0, 1}), request, &reply), "");
    EXPECT_EQ(reply.cause, 503u);
    EXPECT_EQ(check(answer(request, 42, {101, 4, 1, 0xf7}), request, &reply), "");
    EXPECT_FALSE(reply.has_cause);
    Buf odd = request;
    // No reply code fits a request with code 12, not even 41. Only the code byte changes, and
    // answer takes just the identifier and authenticator from the request, so the signature still
    // matches.
    odd[0] = 12;
    EXPECT_EQ(check(answer(odd, 41, {}), odd), "the reply is not an answer to this kind of request (code %d)");
}

// A replaced attribute walk: reports the listed attributes (or an error) and counts its calls.
struct ListedWalk {
    std::vector<r::Attribute> listed;
    r::ReplyError error = r::ReplyError::none;
    int calls = 0;
    // Ignores the packet and hands out a view of `listed`, so the walk must stay alive while the
    // result is used. The list is set even when an error is returned.
    r::ReplyError operator()(r::Bytes, std::span<const r::Attribute>& out) {
        ++calls;
        out = listed;
        return error;
    }
};

// The values are views into `reply`, which must outlive the returned list.
std::vector<r::Attribute> own_walk(const Buf& reply) {
    std::vector<r::Attribute> out;
    r::walk_attributes(reply, [&](std::uint8_t type, std::size_t off, r::Bytes v) { out.push_back({type, off, v}); });
    return out;
}

TEST_F(RadiusReply, ReplacedWalkIsCheckedAtItsWord) {
    const Buf cause503 = {0, 0, 1, 0xf7};
    const Buf sixteen(16, 0), fifteen(15, 0);
    // The Error-Cause takes bytes 20 to 25, which puts the Message-Authenticator at 26.
    Buf signed_ma = answer(request, 42, {101, 6, 0, 0, 0, 201}, true);  // Error-Cause 201, then the MA at 26
    Buf plain = answer(request, 41, {});
    struct Case {
        const char* name;
        const Buf& reply;
        std::vector<r::Attribute> listed;
        r::ReplyError walk_error;
        const char* text;
        int cause;  // -1: none
    } cases[] = {
        {"own triples", signed_ma, own_walk(signed_ma), r::ReplyError::none, "", 201},
        {"cause as listed", plain, {{101, 20, cause503}}, r::ReplyError::none, "", 503},
        {"short cause skipped", plain, {{101, 20, r::Bytes(cause503).first(2)}}, r::ReplyError::none, "", -1},
        {"walk error", plain, {}, r::ReplyError::malformed_attribute, "the reply has a malformed attribute", -1},
        {"ma value not 16", signed_ma, {{80, 26, fifteen}}, r::ReplyError::none,
         "the reply's Message-Authenticator is malformed", -1},
        {"ma where there is none", plain, {{80, 20, sixteen}}, r::ReplyError::none,
         "the reply's Message-Authenticator is wrong", -1},
        {"ma at a non-18 attribute", signed_ma, {{80, 20, sixteen}}, r::ReplyError::none,
         "the reply's Message-Authenticator is wrong", -1},
        {"ma far past the end", signed_ma, {{80, SIZE_MAX - 4, sixteen}}, r::ReplyError::none,
         "the reply's Message-Authenticator is wrong", -1},
        {"ma left out", signed_ma, {}, r::ReplyError::none, "", -1},
    };
    for (const auto& c : cases) {
        ListedWalk walk{c.listed, c.walk_error};
        r::Reply reply;
        r::ReplyError e = r::verify_reply(c.reply, request, kSecret, r::AttributeWalk(walk), reply);
        EXPECT_EQ(r::message(e), std::string(c.text)) << c.name;
        // One call is expected in each case, also when the walk itself returns an error.
        EXPECT_EQ(walk.calls, 1) << c.name;
        if (e == r::ReplyError::none) {
            EXPECT_EQ(reply.code, c.reply[0]) << c.name;
            // The cause is folded into one number, with -1 for none, so that a missing cause and a
            // wrong one both show in a single comparison.
            EXPECT_EQ(reply.has_cause ? static_cast<int>(reply.cause) : -1, c.cause) << c.name;
        }
    }
    // The header checks come first: a forged reply never reaches the walk.
    ListedWalk walk;
    r::Reply reply;
    // The secret differs, so the signature check fails and the call count has to stay at 0.
    Buf forged = answer(request, 41, {}, false, "other");
    EXPECT_EQ(r::verify_reply(forged, request, kSecret, r::AttributeWalk(walk), reply), r::ReplyError::bad_signature);
    EXPECT_EQ(walk.calls, 0);
}

TEST(RadiusErrorCauses, Table) {
    EXPECT_EQ(r::error_cause_texts().size(), 17u);
    EXPECT_STREQ(r::error_cause_text(503), "the router says this session no longer exists there");
    // A code without an entry gives a null pointer and not an empty text, so callers have to test
    // for it before printing.
    EXPECT_EQ(r::error_cause_text(600), nullptr);
}
