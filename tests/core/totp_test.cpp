// One-time codes: base32 as the interpreter's decoder reads it, HMAC, HOTP/TOTP against the RFC
// vectors, code texts, the enrolment URI's two encodings and recovery-code drawing.
#include "core/totp/totp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace t = core::totp;

namespace {

t::Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Writes two lower-case digits for each byte, high half first: 0xb6 gives 'b' (index 11) and then
// '6'. The expected digests below are lower case too, so the strings compare directly.
std::string hex(const std::array<std::uint8_t, t::kSha1Digest>& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) out += {kHex[b >> 4], kHex[b & 15]};
    return out;
}

// Hands the error back through `e` and the bytes as text. `out` starts empty and is returned even
// after an error, so a "" beside an error in the table below also demands that the decoder leaves
// no partial bytes behind.
std::string decoded(std::string_view secret, t::Base32Error& e) {
    std::vector<std::uint8_t> out;
    e = t::base32_decode(secret, out);
    return {out.begin(), out.end()};
}

// The key of RFC 4226 Appendix D and RFC 6238 Appendix B (SHA-1), as base32 text.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Checks the decoded key on the way, so a decoder that goes wrong shows up here and not only as
// wrong codes. The checks are EXPECT because ASSERT returns without a value and cannot stand in a
// function that returns one.
t::HmacSha1 rfc_key() {
    std::vector<std::uint8_t> key;
    EXPECT_EQ(t::base32_decode(kRfcSecret, key), t::Base32Error::none);
    EXPECT_EQ(std::string(key.begin(), key.end()), "12345678901234567890");
    return t::HmacSha1(key);
}

}  // namespace

TEST(Base32, DecodesAsThePythonDecoderDoes) {
    using E = t::Base32Error;
    struct Case {
        std::string_view secret;
        E error;
        std::string_view bytes;
    };
    // A character carries 5 bits, so a last group of 2, 4, 5 or 7 characters holds 1, 2, 3 or 4
    // whole bytes: "MY" is 10 bits, the byte 'f' and two spare. No byte count encodes to a last
    // group of 1, 3 or 6, hence the padding errors. "MZXW6YTB\n" has nine characters, one over,
    // yet must report the bad character.
    const Case cases[] = {
        {"MZXW6YTBOI", E::none, "foobar"},          // 2 over: six "=" filled in
        {"mzxw6ytboi", E::none, "foobar"},          // lower case is upper-cased
        {"MzXw6YtBoI", E::none, "foobar"},
        {"MZXW6YTBOI======", E::none, "foobar"},    // its own padding
        {"MZXW6YTBOI==", E::none, "foobar"},        // part of it, the fill adds the rest
        {"MZXW6YTBOI=", E::none, "foobar"},
        {"MZXW6YQ=", E::none, "foob"},
        {"MZXW6YQ", E::none, "foob"},
        {"MZXW6", E::none, "foo"},
        {"MZXQ", E::none, "fo"},
        {"MY", E::none, "f"},
        {"MZXW6YTB", E::none, "fooba"},
        {"", E::none, ""},
        {"A", E::padding, ""},                      // 1, 3 or 6 over modulo 8
        {"ABC", E::padding, ""},
        {"ABCDEF", E::padding, ""},
        {"ABCDEFGHI", E::padding, ""},
        {"GEZDGNBV=", E::padding, ""},              // seven filled plus one: eight "="
        {"========", E::padding, ""},
        {"=", E::padding, ""},
        {"MZXW6YT1", E::non_base32, ""},            // no 1 to I or L mapping
        {"MZXW6YT0", E::non_base32, ""},            // no 0 to O
        {"MZXW6YT8", E::non_base32, ""},
        {"MZ=W6YTB", E::non_base32, ""},            // "=" only at the end
        {"MZXW 6YTB", E::non_base32, ""},
        {"0", E::non_base32, ""},                   // the bad character is found before the length
        {"MZXW6YTB\n", E::non_base32, ""},
    };
    for (const auto& c : cases) {
        t::Base32Error e;
        std::string out = decoded(c.secret, e);
        EXPECT_EQ(e, c.error) << c.secret;
        EXPECT_EQ(out, c.bytes) << c.secret;
    }
}

TEST(Base32, EncodesTheRfcVectorsWithoutPadding) {
    // Plain lengths 0 to 6 reach every remainder modulo 5, the group size in bytes, and the
    // 20-byte key is 160 bits, exactly 32 characters. Each text is also decoded again, which ties
    // the encoder to the decoder.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}, {"12345678901234567890", kRfcSecret},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(t::base32_encode(bytes(plain)), encoded);
        t::Base32Error e;
        EXPECT_EQ(decoded(encoded, e), plain);
        EXPECT_EQ(e, t::Base32Error::none);
    }
}

// RFC 2202: keys shorter and longer than the block, messages short and longer than one block.
TEST(Hmac, Sha1Vectors) {
    // `key` and `message` own their text because some rows build it with std::string(n, c); a view
    // of such a temporary would dangle once the row is made.
    struct Case {
        std::string key, message;
        std::string_view digest;
    };
    // The bytes 0x01 to 0x19 in rising order: a key whose bytes are taken in the wrong order
    // changes the digest, which the keys of one repeated byte cannot show.
    std::string key25;
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<char>(i));
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(t::HmacSha1(bytes(c.key)).digest(bytes(c.message))), c.digest) << c.message;
}

TEST(Hmac, Sha256Vectors) {
    EXPECT_EQ(t::hmac_sha256_hex(bytes("Jefe"), bytes("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(t::hmac_sha256_hex(bytes("k"), bytes("abcdefghjk")),
              "6660f65c5c204323ed960f33c81255757c9e020b88244935762c51f88c3fa3c0");
    // An empty key is legal: HMAC pads it with zeros to a full block, and an empty message still
    // has a digest.
    EXPECT_EQ(t::hmac_sha256_hex(bytes(""), bytes("")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Covers a difference in the last byte, a missing leading zero and a text that is a prefix of the
// other. Codes are texts, so "12345" and "012345" must differ although they are the same number.
TEST(ConstantTimeEqual, LengthAndBytes) {
    EXPECT_TRUE(t::equal_constant_time("", ""));
    EXPECT_TRUE(t::equal_constant_time("012345", "012345"));
    EXPECT_FALSE(t::equal_constant_time("012345", "012346"));
    EXPECT_FALSE(t::equal_constant_time("12345", "012345"));
    EXPECT_FALSE(t::equal_constant_time("012345", "0123456"));
}

TEST(Hotp, Rfc4226AppendixD) {
    const std::uint32_t values[] = {1284755224, 1094287082, 137359152, 1726969429, 1640338314,
                                    868254676,  1918287922, 82162583,  673399871,  645520489};
    const char* codes[] = {"755224", "287082", "359152", "969429", "338314",
                           "254676", "287922", "162583", "399871", "520489"};
    const auto key = rfc_key();
    for (std::uint64_t c = 0; c < 10; ++c) {
        // Value and text are checked apart, so a failure tells a wrong HMAC or truncation from a
        // wrong modulo or fill.
        EXPECT_EQ(t::hotp_value(key, c), values[c]) << c;
        EXPECT_EQ(t::code_text(t::hotp_value(key, c), 6), codes[c]) << c;
    }
}

TEST(Totp, Rfc6238AppendixBSha1) {
    // Time is cut into steps of 30 seconds: 59 / 30 is counter 1, whose value 1094287082 ends in
    // 94287082. 1111111109 and 1111111111 lie on two sides of a step boundary (37037036 and
    // 37037037), so their codes differ. 20000000000 does not fit 32 bits, so the time has to be 64
    // bits wide.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    const auto key = rfc_key();
    for (auto [time, code] : cases) EXPECT_EQ(t::code_text(t::hotp_value(key, time / 30), 8), code) << time;
}

TEST(Hotp, CountersAtTheEndsOfTheRange) {
    const auto key = rfc_key();
    // Both ends pack without trouble and give different codes.
    EXPECT_NE(t::hotp_value(key, 0), t::hotp_value(key, UINT64_MAX));
    // HOTP clears the top bit of the four bytes it picks, so a value stays below 2^31 even for a
    // counter of eight 0xFF bytes.
    EXPECT_LT(t::hotp_value(key, UINT64_MAX), 0x80000000u);
}

TEST(CodeText, ModuloAndZeroFill) {
    struct Case {
        std::uint32_t value;
        std::size_t digits;
        std::string_view text;
    };
    // From ten digits on the modulus needs more than 32 bits: 10^10 cut to 32 bits is 1410065408,
    // which would turn 2147483647 into 0737418239.
    const Case cases[] = {
        {1284755224, 6, "755224"}, {1284755224, 8, "84755224"}, {1284755224, 1, "4"},
        {1284755224, 9, "284755224"}, {1284755224, 10, "1284755224"}, {1284755224, 12, "001284755224"},
        {7, 6, "000007"}, {0, 6, "000000"}, {0x7FFFFFFF, 10, "2147483647"},
        {1284755224, 0, "0"},  // value mod 1, nothing to fill
    };
    for (const auto& c : cases) EXPECT_EQ(t::code_text(c.value, c.digits), c.text) << c.value << "/" << c.digits;
}

TEST(PercentEncode, LabelAndQuery) {
    struct Case {
        std::string_view in;
        std::string_view label, query;
    };
    // The two forms part at the space and the slash: a label has %20 and keeps "/", a query has
    // "+" and %2F. A literal "+" is %2B in both, so in a query it cannot be taken for a space.
    const Case cases[] = {
        {"Quorvane:admin", "Quorvane%3Aadmin", "Quorvane%3Aadmin"},
        {"My Co", "My%20Co", "My+Co"},
        {"My Co/ISP", "My%20Co/ISP", "My+Co%2FISP"},
        {"a_b.c-d~e", "a_b.c-d~e", "a_b.c-d~e"},
        {"ann b@x", "ann%20b%40x", "ann+b%40x"},
        {"\xc3\xa9", "%C3%A9", "%C3%A9"},  // UTF-8 bytes, upper-case hex
        {"+&=?#%", "%2B%26%3D%3F%23%25", "%2B%26%3D%3F%23%25"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string label, query;
        t::percent_encode(c.in, t::Encoding::label, label);
        t::percent_encode(c.in, t::Encoding::query, query);
        EXPECT_EQ(label, c.label) << c.in;
        EXPECT_EQ(query, c.query) << c.in;
    }
}

TEST(RecoveryCodes, ShapeAndDistinctness) {
    EXPECT_EQ(t::kRecoveryAlphabet.size(), 31u);
    EXPECT_TRUE(t::recovery_codes(0).empty());
    EXPECT_EQ(t::recovery_codes(3).size(), 3u);
    // Ten free characters give 31^10, about 8.2e14 codes, so a repeat among 500 uniform draws has
    // a chance near 1.5e-10 and the check does not fail by luck.
    const auto codes = t::recovery_codes(500);
    ASSERT_EQ(codes.size(), 500u);
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 500u);
    for (const auto& c : codes) {
        ASSERT_EQ(c.size(), 11u) << c;
        EXPECT_EQ(c[5], '-') << c;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (i != 5) {
                EXPECT_NE(t::kRecoveryAlphabet.find(c[i]), std::string_view::npos) << c;
            }
        }
    }
}

// Each of the 31 characters comes up about equally often in every position: a draw that took
// a random byte modulo 31 would give the first eight characters 9/8 of the others' share.
TEST(RecoveryCodes, CharactersAreUniform) {
    std::array<std::size_t, 256> counts{};
    std::size_t total = 0;
    for (const auto& c : t::recovery_codes(12400))
        for (std::size_t i = 0; i < c.size(); ++i)
            if (i != 5) ++counts[static_cast<unsigned char>(c[i])], ++total;
    // 12400 codes of ten characters are 124000 draws, about 4000 for each character, with the ten
    // positions pooled.
    const double expected = total / 31.0;
    double chi2 = 0, first8 = 0, rest = 0;
    for (std::size_t i = 0; i < 31; ++i) {
        const double n = counts[static_cast<unsigned char>(t::kRecoveryAlphabet[i])];
        chi2 += (n - expected) * (n - expected) / expected;
        (i < 8 ? first8 : rest) += n;
    }
    // Uniform draws still exceed this bound about once in ten thousand runs, so a single failure
    // may be chance; a repeated one is not.
    EXPECT_LT(chi2, 70.0);  // 30 degrees of freedom, 0.9999 quantile about 70
    // 256 is 8 * 31 + 8, so a byte modulo 31 would give each of the first eight 9 chances in 256
    // and the others 8: a ratio of 1.125, well outside the 0.05 allowed.
    EXPECT_NEAR(first8 / 8.0 / (rest / 23.0), 1.0, 0.05);
}

TEST(RandomBytes, LengthsAndVariety) {
    EXPECT_TRUE(t::random_bytes(0).empty());
    EXPECT_EQ(t::random_bytes(20).size(), 20u);
    EXPECT_NE(t::random_bytes(20), t::random_bytes(20));
}

// int(t // step) as Python's float floor division gives it, or nothing where Python would give a
// value that is no counter (negative, too large, not finite) or raise (a zero step).
TEST(CounterAt, PythonFloorDivision) {
    struct Case {
        double t, step;
        std::optional<std::uint64_t> counter;
    };
    // The quotient is floored, not rounded: 59.99999999999999 is still in step 1. -1e-300 floors
    // to -1, a negative counter, so nothing comes back. 18446744073709551616 is 2^64, one past the
    // largest std::uint64_t; converting it, an infinity or NaN to that type is undefined in C++,
    // so the range has to be tested before a cast.
    const Case cases[] = {
        {59.0, 30, 1}, {60.0, 30, 2}, {29.9, 30, 0}, {59.99999999999999, 30, 1}, {-0.0, 30, 0},
        {0.3, 0.1, 2},  // 0.3 // 0.1 is 2.0 in Python: fmod leaves almost 0.1 over
        {1e15 + 0.5, 1, 1000000000000000}, {20000000000.0, 30, 666666666},
        {-1e-300, 30, std::nullopt}, {59.0, 0, std::nullopt}, {59.0, -30, std::nullopt},
        {18446744073709551616.0, 1, std::nullopt}, {INFINITY, 30, std::nullopt}, {NAN, 30, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(t::counter_at(c.t, c.step), c.counter) << c.t << " // " << c.step;
}
