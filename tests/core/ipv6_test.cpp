/*
 * Checks reading, writing and comparing IPv6 prefixes and the search for the lowest free subnet of
 * a pool. Small helpers turn text into networks and results back into text, so most cases are
 * plain strings that pass through the reader and the formatter as well; a fault in either can
 * therefore show up in the search tests. The faster routines are also compared with slower,
 * simpler ones on random input: the one-pass reader with the full reader, and the search with
 * walks over subnets or a list of candidates. The generators have fixed seeds, so a failing round
 * comes back on the next run.
 */
#include "core/ipv6/prefix.hpp"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

namespace ip = core::ipv6;
using ip::Network;
using ip::Outcome;
using ip::u128;

namespace {

// Host bits are kept as written. A text that is not read records a failure but does not stop the
// test, because ASSERT cannot be used in a function that returns a value.
Network net(std::string_view text) {
    auto r = ip::read(text);
    EXPECT_EQ(r.outcome, Outcome::ok) << text;
    return r.network;
}

// Clears the host bits before formatting, so the result is the network's address and not the
// address as given.
std::string canon(std::string_view text) { return ip::format(net(text).cleared()); }

// next_free returns only an address, so the length n is added here to get a complete prefix. An
// empty result means that no subnet is free.
std::optional<std::string> next(std::string_view base, int n, std::vector<std::string_view> taken) {
    std::vector<Network> t;
    for (auto s : taken) t.push_back(net(s));
    auto found = ip::next_free(net(base), n, t);
    if (!found) return std::nullopt;
    return ip::format(Network{*found, n});
}

TEST(Ipv6Read, AcceptsThePlainForms) {
    EXPECT_EQ(canon("2001:DB8:0:0::/56"), "2001:db8::/56");
    // /80 keeps the first five groups. The three zero groups after the 1 are a longer run than the
    // two before it, so they become "::".
    EXPECT_EQ(canon("2001:0DB8:0000:0000:0001:0000:0000:0000/80"), "2001:db8:0:0:1::/80");
    EXPECT_EQ(canon("::/0"), "::/0");
    // An address without a length is a single host, /128.
    EXPECT_EQ(canon("::1"), "::1/128");
    EXPECT_EQ(canon("1::"), "1::/128");
    EXPECT_EQ(canon("1:2:3:4:5:6:7::"), "1:2:3:4:5:6:7:0/128");  // "::" standing for one group
    EXPECT_EQ(canon("::2:3:4:5:6:7:8"), "0:2:3:4:5:6:7:8/128");
    EXPECT_EQ(canon("2001:db8::/056"), "2001:db8::/56");
    EXPECT_EQ(canon("2001:db8::/000000128"), "2001:db8::/128");
    EXPECT_EQ(canon("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
}

TEST(Ipv6Read, RefusesWhatThePlatformRefuses) {
    // "::" must stand for at least one group, so eight written groups beside it are one too many,
    // while seven are accepted above. The last length has 22 digits and does not fit 64 bits, so a
    // reader that let the number wrap could take it for a valid one.
    for (std::string_view bad : {"", "/56", "2001:db8::/", "2001:db8::/129", "2001:db8::/-1", "2001:db8::/+5",
                                 "2001:db8::/ 56", " 2001:db8::/56", "2001:db8::/56 ", "2001:db8::/5/6", "1:2",
                                 ":::", "1:::2", "1::2::3", ":1::2", "1::2:", "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8",
                                 "1:2:3:4:5:6:7", "12345::", "g::", "::/0x10", "2001:db8::/1000000000000000000000"}) {
        EXPECT_EQ(ip::read(bad).outcome, Outcome::refused) << bad;
    }
}

// The third outcome, unsure, is neither acceptance nor refusal: a dot or a zone leaves the
// decision to the caller.
TEST(Ipv6Read, LeavesIpv4TailsAndZonesToThePlatform) {
    EXPECT_EQ(ip::read("::ffff:1.2.3.4/128").outcome, Outcome::unsure);
    EXPECT_EQ(ip::read("10.0.0.0/8").outcome, Outcome::unsure);
    EXPECT_EQ(ip::read("fe80::%eth0/64").outcome, Outcome::unsure);
}

TEST(Ipv6Read, KeepsHostBitsForTheCallerToJudge) {
    auto r = ip::read("2001:db8::1/56");
    ASSERT_EQ(r.outcome, Outcome::ok);
    EXPECT_TRUE(r.has_length);
    EXPECT_TRUE(r.network.host_bits_set());
    EXPECT_EQ(ip::format(r.network.cleared()), "2001:db8::/56");
    // Without a length the network is still /128, so has_length is the only way to tell this from
    // a written "/128".
    EXPECT_FALSE(ip::read("2001:db8::1").has_length);
}

// The one-pass path for the common forms against the full reader: random texts near the
// rules, and well-formed addresses written in every way (compressed or not, any case, leading
// zeros, lengths with and without leading zeros).
TEST(Ipv6Read, OnePassPathAgreesWithTheFullReader) {
    std::mt19937_64 rng(3);
    auto same = [](const std::string& text) {
        const ip::Reading fast = ip::read(text), full = ip::read_full(text);
        EXPECT_EQ(fast.outcome, full.outcome) << text;
        // Networks are compared only when both readers accept, since the outcome alone matters for
        // a refused text.
        if (fast.outcome == Outcome::ok && full.outcome == Outcome::ok) {
            EXPECT_EQ(fast.network, full.network) << text;
            EXPECT_EQ(fast.has_length, full.has_length) << text;
        }
    };
    // Colons are repeated so that random texts contain them more often and come near the form of
    // an address.
    const std::string alphabet = "0123456789abcdefABCDEF:::::://.%g ";
    for (int i = 0; i < 200000; ++i) {
        std::string text(rng() % 26, ' ');
        for (auto& c : text) c = alphabet[rng() % alphabet.size()];
        same(text);
    }
    const char* hex = "0123456789abcdefABCDEF";
    for (int i = 0; i < 200000; ++i) {
        // Zero to nine groups of zero to five digits, so empty groups, overlong groups and too
        // many groups occur beside valid ones.
        const int groups = static_cast<int>(rng() % 10);
        std::vector<std::string> g(groups);
        for (auto& x : g) {
            x.assign(rng() % 6, '0');
            for (auto& c : x) c = hex[rng() % 22];
        }
        std::string text;
        // The remainder runs from 0 to groups + 1, so gap runs from -1 to groups. With three
        // groups, 0 puts "::" before the first and 3 puts it after the last.
        const int gap = static_cast<int>(rng() % (groups + 2)) - 1;  // where "::" goes; -1: none
        for (int j = 0; j < groups; ++j) {
            if (j == gap) text += "::";
            else if (j > 0) text += ':';
            text += g[j];
        }
        if (gap == groups) text += "::";
        if (rng() % 4 != 0) {
            text += '/';
            text.append(rng() % 3, '0');
            // Lengths run from 0 to 139, so some exceed 128 and must be refused by both readers.
            text += std::to_string(rng() % 140);
        }
        same(text);
    }
}

TEST(Ipv6Format, CompressesTheFirstLongestZeroRunOnly) {
    EXPECT_EQ(canon("1:0:0:2:0:0:0:3/128"), "1:0:0:2::3/128");
    EXPECT_EQ(canon("1:0:0:2:0:0:3:4/128"), "1::2:0:0:3:4/128");  // equal runs: the first
    EXPECT_EQ(canon("1:0:2:3:4:5:6:7/128"), "1:0:2:3:4:5:6:7/128");  // a single zero group stays
    EXPECT_EQ(canon("0:0:0:0:0:0:0:0/0"), "::/0");
}

TEST(Ipv6Overlap, ContainmentEitherWayAndEquality) {
    EXPECT_TRUE(ip::overlaps(net("2001:db8::/56"), net("2001:db8::/48")));
    // ff00 is the last /56 of that /48, so the containment is tested at the far end too.
    EXPECT_TRUE(ip::overlaps(net("2001:db8::/48"), net("2001:db8:0:ff00::/56")));
    EXPECT_TRUE(ip::overlaps(net("2001:db8::/56"), net("2001:db8::/56")));
    // Neighbouring /56 networks are 0x100 apart in the fourth group, so these two touch without
    // overlapping.
    EXPECT_FALSE(ip::overlaps(net("2001:db8::/56"), net("2001:db8:0:100::/56")));
    EXPECT_TRUE(ip::overlaps(net("::/0"), net("ffff::1")));
}

TEST(Ipv6NextFree, LowestUncoveredSubnet) {
    EXPECT_EQ(next("2001:db8::/48", 56, {}), "2001:db8::/56");
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8::/56", "2001:db8:0:100::/56"}), "2001:db8:0:200::/56");
    // One taken address blocks the whole /56 that contains it.
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8::1"}), "2001:db8:0:100::/56");
    // A /52 holds sixteen /56 networks, and 16 times 0x100 is 0x1000.
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8::/52"}), "2001:db8:0:1000::/56");
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8::/49"}), "2001:db8:0:8000::/56");
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8::/47"}), std::nullopt);
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db9::/56", "2001:db7::/32"}), "2001:db8::/56");  // outside
    // Out of order, overlapping and nested ranges.
    EXPECT_EQ(next("2001:db8::/48", 56, {"2001:db8:0:300::/56", "2001:db8::/55", "2001:db8:0:200::/56",
                                          "2001:db8:0:100::/60"}),
              "2001:db8:0:400::/56");
}

TEST(Ipv6NextFree, FullPoolsAndTheEdgesOfTheAddressSpace) {
    EXPECT_EQ(next("::/0", 1, {"::/1"}), "8000::/1");
    EXPECT_EQ(next("::/0", 1, {"::/1", "8000::/1"}), std::nullopt);
    EXPECT_EQ(next("::/0", 128, {"::/1"}), "8000::/128");  // 2^127 subnets skipped in one jump
    EXPECT_EQ(next("::/0", 128, {"::/0"}), std::nullopt);
    EXPECT_EQ(next("::/0", 128, {"::/1", "8000::/2", "c000::/2"}), std::nullopt);
    // The pool ends at the highest address there is, where stepping past the last subnet would
    // wrap round to zero. Its second and last address must still be found.
    EXPECT_EQ(next("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", 128, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
    // The /65 covers the lower half of the pool, so the first free address is 2^63 above the
    // start.
    EXPECT_EQ(next("::/64", 128, {"::/65"}), "::8000:0:0:0/128");
    EXPECT_EQ(ip::next_free(net("2001:db8::/48"), 48, {}), std::nullopt);  // not a valid pool
}

// The jumping search against a plain walk over every subnet, on small random pools.
TEST(Ipv6NextFree, AgreesWithAWalkOverEverySubnet) {
    std::mt19937_64 rng(7);
    const Network base = net("2001:db8::/52");
    for (int round = 0; round < 300; ++round) {
        const int n = 52 + 1 + static_cast<int>(rng() % 8);  // up to 256 subnets
        std::vector<Network> taken;
        const int k = static_cast<int>(rng() % 40);
        for (int i = 0; i < k; ++i) {
            // Lengths from 48 to 128 give ranges wider than the whole pool as well as single
            // addresses.
            int len = 48 + static_cast<int>(rng() % 81);
            // The mask has 13 bits and reaches bit 76, the lowest bit of the /52 prefix. Flipping
            // it moves the range just outside the pool, so about half of the narrow ranges must be
            // ignored.
            u128 addr = base.address ^ (static_cast<u128>(rng() & 0x1fff) << 64) ^ static_cast<u128>(rng());
            taken.push_back(Network{addr, len}.cleared());
        }
        std::optional<u128> expected;
        const u128 step = u128(1) << (128 - n);
        // The step is one subnet, and the pool lies far below the top of the address space, so the
        // addition cannot wrap.
        for (u128 a = base.first(); a <= base.last() && !expected; a += step) {
            bool hit = false;
            for (const auto& t : taken) hit = hit || ip::overlaps(Network{a, n}, t);
            if (!hit) expected = a;
        }
        EXPECT_EQ(ip::next_free(base, n, taken), expected) << "round " << round;
    }
}

// Wide pools (up to 2^40 and 2^100 subnets, several radix passes): against the answer taken
// from the candidates "the first subnet" and "just past each taken range", tested one by one.
TEST(Ipv6NextFree, AgreesWithCandidateCheckOnWidePools) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 400; ++round) {
        const Network base = round % 2 ? net("2001:db8::/24") : net("2001::/16");
        const int n = round % 2 ? 64 : 116;
        const int shift = 128 - n;
        std::vector<Network> taken;
        const int k = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < k; ++i) {
            int len = base.length + static_cast<int>(rng() % (n - base.length + 8));
            // Random bits go only below the base's prefix, so the address stays inside the pool.
            u128 addr = base.address | ((static_cast<u128>(rng()) << 64 | rng()) & ~ip::mask(base.length));
            if (rng() % 4 == 0) addr = base.address | (static_cast<u128>(rng() % 8) << shift);  // crowd the start
            taken.push_back(Network{addr, std::min(len, 128)}.cleared());
        }
        std::vector<u128> candidates{base.first()};
        for (const auto& t : taken) {
            // Dropping the low bits of the range's last address gives the subnet it ends in, and
            // adding one gives the next. These candidates suffice: a lowest free subnet that is
            // not the first has a blocked one directly before it, and some range must end there. A
            // range reaching the pool's end has nothing after it.
            if (t.last() < base.last()) candidates.push_back(((t.last() >> shift) + 1) << shift);
        }
        std::optional<u128> expected;
        for (u128 c : candidates) {
            if (c < base.first() || c > base.last()) continue;
            bool hit = false;
            for (const auto& t : taken) hit = hit || ip::overlaps(Network{c, n}, t);
            // The candidates are in no order, so the smallest free one is kept instead of the
            // first found.
            if (!hit && (!expected || c < *expected)) expected = c;
        }
        EXPECT_EQ(ip::next_free(base, n, taken), expected) << "round " << round;
    }
}

// The bit map sized for fewer, as many or more networks than are taken, with one-subnet
// networks crowding the start or spread over the pool and a few wider ones: the same answer as
// a walk over every subnet.
TEST(Ipv6NextFree, ExactWhateverTheExpectedCount) {
    std::mt19937_64 rng(13);
    const Network base = net("2001:db8::/48");
    const int n = 58;  // 1,024 subnets
    const int shift = 128 - n;
    for (int round = 0; round < 300; ++round) {
        std::vector<Network> taken;
        const int k = static_cast<int>(rng() % 1100);
        // A third of the rounds spread the networks over the whole pool. The others use barely
        // more places than networks, which fills the start densely and pushes the answer further
        // up.
        const std::uint64_t spread = round % 3 == 0 ? 1024 : static_cast<std::uint64_t>(k) + 1 + rng() % 8;
        for (int i = 0; i < k; ++i) {
            // About one network in fifty is wider than a subnet, /52 to /57. The others are /58 to
            // /60, and even the smaller ones block their whole subnet.
            const int len = rng() % 50 == 0 ? n - 1 - static_cast<int>(rng() % 6) : n + static_cast<int>(rng() % 3);
            const u128 addr = base.address | (static_cast<u128>(rng() % spread) << shift);
            taken.push_back(Network{addr, len}.cleared());
        }
        std::vector<bool> covered(1024);
        for (const auto& t : taken) {
            // The range is cut to the pool before counting, because a wide or outlying network
            // would otherwise index beyond the 1,024 entries. One wholly above the pool gives an
            // empty loop.
            for (u128 a = std::max(t.first(), base.first()) >> shift; a <= std::min(t.last(), base.last()) >> shift; ++a)
                covered[static_cast<std::size_t>(a - (base.first() >> shift))] = true;
        }
        std::optional<u128> expected;
        for (std::size_t i = 0; i < covered.size() && !expected; ++i) {
            if (!covered[i]) expected = base.first() + (static_cast<u128>(i) << shift);
        }
        // The hint is only an expectation. None, too few, the exact number and four times as many
        // must lead to the same answer.
        for (std::size_t hint : {std::size_t(0), taken.size() / 3, taken.size(), taken.size() * 4}) {
            ip::FreeSearch search(base, n, hint);
            // Every taken network has to be entered before lowest_free is asked, and each hint
            // starts with a fresh search.
            for (const auto& t : taken) search.take(t);
            EXPECT_EQ(search.lowest_free(), expected) << "round " << round << " hint " << hint;
        }
    }
}

}  // namespace

TEST(Ipv6Pool, DelegationLengthMustBeLongerThanTheBaseAndAtMost128) {
    for (auto [base, length, fits] : std::vector<std::tuple<int, long long, bool>>{
             {40, 56, true}, {40, 41, true}, {40, 128, true}, {0, 1, true}, {127, 128, true},
             {40, 40, false}, {40, 39, false}, {40, 129, false}, {128, 128, false}, {40, 0, false},
             {40, -56, false}, {40, 9223372036854775807LL, false}}) {
        // The length is compared as a long long. The largest value in the list would become -1 if
        // cut to an int, so it has to be refused at its full width.
        EXPECT_EQ(ip::delegation_fits(base, length), fits) << base << " " << length;
    }
    // The number in the message is the pool's own length, not the refused one.
    EXPECT_EQ(ip::length_refusal(40), "delegation length must be longer than the pool prefix (/40) and at most 128");
}
