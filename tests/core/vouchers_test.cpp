// Voucher rules: the alphabet, the secure random symbols and the order of the state rules.
#include "core/vouchers/vouchers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace v = core::vouchers;

// Together the checks pin the set exactly: 26 letters without I, L and O are 23, and the digits 2
// to 9 are 8, which makes the 31.
TEST(VoucherAlphabet, ThirtyOneUnambiguousSymbols) {
    EXPECT_EQ(v::kAlphabet.size(), 31u);
    std::set<char> seen(v::kAlphabet.begin(), v::kAlphabet.end());
    EXPECT_EQ(seen.size(), 31u);
    for (char c : std::string("ILO01")) EXPECT_EQ(seen.count(c), 0u) << c;
    for (char c : v::kAlphabet) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9')) << c;
}

TEST(VoucherSymbols, LengthAndMembership) {
    EXPECT_EQ(v::random_symbols(0), "");
    std::string s = v::random_symbols();
    ASSERT_EQ(s.size(), 8u);
    for (char c : s) EXPECT_NE(v::kAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(v::random_symbols(1000).size(), 1000u);
    // A one-symbol alphabet makes the draw predictable, so the length and the source of the
    // symbols can be checked exactly.
    EXPECT_EQ(v::random_symbols("x", 5), "xxxxx");
    EXPECT_THROW(v::random_symbols("", 3), std::invalid_argument);
}

// Every symbol turns up, and none is far from its share: a biased `byte % 31` (no rejection)
// would give the first 8 symbols 9/8 of the share of the others, which this catches.
TEST(VoucherSymbols, UniformOverTheAlphabet) {
    // A whole multiple of 31, so the expected count of each symbol is 4000.
    constexpr std::size_t kDraws = 31 * 4000;
    std::array<std::size_t, 256> counts{};
    for (char c : v::random_symbols(kDraws)) ++counts[static_cast<unsigned char>(c)];
    double expected = kDraws / 31.0, chi2 = 0;
    std::size_t first8 = 0, rest = 0;
    for (std::size_t i = 0; i < v::kAlphabet.size(); ++i) {
        std::size_t n = counts[static_cast<unsigned char>(v::kAlphabet[i])];
        EXPECT_GT(n, 0u);
        // `expected` is a double, so `n` is converted before the subtraction and a count below it
        // gives a negative number, not a wrapped one.
        chi2 += (n - expected) * (n - expected) / expected;
        (i < 8 ? first8 : rest) += n;
    }
    // 30 degrees of freedom: 0.9999 quantile is about 70.
    EXPECT_LT(chi2, 70.0);
    // The biased draw would give 1.125 here; 0.06 lies well below that and still leaves room for
    // chance.
    EXPECT_NEAR(first8 / 8.0 / (rest / 23.0), 1.0, 0.06);
}

TEST(VoucherSymbols, TwoDrawsDiffer) {
    EXPECT_NE(v::random_symbols(16), v::random_symbols(16));
}

// A limit of 1 leaves only 0. No number lies below a limit of 0, and 257 is more than the 256
// values one byte has; both throw.
TEST(VoucherRandomBelow, Bounds) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(v::random_below(31), 31u);
    EXPECT_EQ(v::random_below(1), 0u);
    EXPECT_THROW(v::random_below(0), std::invalid_argument);
    EXPECT_THROW(v::random_below(257), std::invalid_argument);
}

namespace {
// Counts its calls through a pointer, since operator() is const and a copy of the probe must still
// add to the test's own counter.
struct Probe {
    bool value;
    int* calls;
    bool operator()() const {
        ++*calls;
        return value;
    }
};
}  // namespace

TEST(VoucherDecide, RuleOrderAndWhatIsAsked) {
    struct Case {
        v::State state;
        bool first, expired, over;
        v::Action want;
        int expiry_asked, data_asked;
    };
    // Expiry is asked before data, and data only if the voucher has not expired: the fourth row is
    // both expired and over, gives expire and leaves the data probe untouched. For an unused or
    // other voucher neither is asked.
    const Case cases[] = {
        {v::State::unused, false, true, true, v::Action::none, 0, 0},
        {v::State::unused, true, true, true, v::Action::activate, 0, 0},
        {v::State::active, false, false, false, v::Action::none, 1, 1},
        {v::State::active, true, true, true, v::Action::expire, 1, 0},
        {v::State::active, false, false, true, v::Action::use_up, 1, 1},
        {v::State::other, true, true, true, v::Action::none, 0, 0},
    };
    for (const Case& c : cases) {
        int e = 0, d = 0;
        EXPECT_EQ(v::decide(c.state, c.first, Probe{c.expired, &e}, Probe{c.over, &d}), c.want);
        EXPECT_EQ(e, c.expiry_asked);
        EXPECT_EQ(d, c.data_asked);
    }
}

TEST(VoucherPrefix, CharactersAndTheFirstOne) {
    using P = v::PrefixProblem;
    // A bad character anywhere outranks a bad first one: "-a b" starts with "-" but reports the
    // space. The empty prefix passes.
    for (auto [prefix, expected] : std::vector<std::pair<std::string, P>>{
             {"", P::none}, {"CAFE-", P::none}, {"a_b-9", P::none}, {"9", P::none}, {"Z--", P::none},
             {"-CAFE", P::bad_first_character}, {"_x", P::bad_first_character}, {"-", P::bad_first_character},
             {"a b", P::bad_character}, {"=1", P::bad_character}, {"+1", P::bad_character},
             {"@x", P::bad_character}, {"-a b", P::bad_character}, {"\xc3\xa9t\xc3\xa9", P::bad_character}}) {
        EXPECT_EQ(v::prefix_problem(prefix), expected) << prefix;
    }
}
