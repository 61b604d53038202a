#include "core/ipv6/prefix.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace core::ipv6 {
namespace {

constexpr int kGroups = 8;

// Byte classes of the readers below: hex digit values 0 to 15, then the part separator, the end
// of the address, the two characters whose forms are left to the platform ("%" before a zone
// index, "." in an IPv4 tail), and everything else. Every class above 15 ends a group.
enum : std::uint8_t { kIsColon = 16, kIsSlash = 17, kIsUnsure = 18, kIsOther = 19 };

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kIsOther;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    t[':'] = kIsColon;
    t['/'] = kIsSlash;
    t['%'] = kIsUnsure;
    t['.'] = kIsUnsure;
    return t;
}
constexpr auto kClass = make_classes();

struct Part {
    std::uint32_t value = 0;
    std::uint32_t digits = 0;
};

// The platform's address rules: at least 3 and at most 9 colon-separated parts; one empty part
// inside stands for "::"; a leading or trailing empty part only as half of that "::"; "::" must
// stand for at least one group; without "::" exactly 8 groups; a group is 1 to 4 hex digits.
// Any other character refuses the text, except "%" and ".", whose forms the platform reads.
// Reads up to the first "/" (or the end) and sets `used` to the number of characters read.
Outcome address(std::string_view s, u128& out, std::size_t& used) noexcept {
    std::array<Part, kGroups + 1> parts{};
    std::size_t count = 0;
    Part cur;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const std::uint8_t k = kClass[static_cast<unsigned char>(s[i])];
        if (k <= 15) {
            cur.value = (cur.value << 4) | k;
            ++cur.digits;
        } else if (k == kIsColon) {
            if (count == kGroups) return Outcome::refused;  // more than 8 colons
            parts[count++] = cur;
            cur = Part{};
        } else if (k == kIsSlash) {
            break;
        } else {
            return k == kIsUnsure ? Outcome::unsure : Outcome::refused;
        }
    }
    used = i;
    if (i == 0) return Outcome::refused;  // no address
    parts[count++] = cur;
    if (count < 3) return Outcome::refused;

    std::size_t skip = 0;  // index of the empty inner part, 0 = none
    for (std::size_t i = 1; i + 1 < count; ++i) {
        if (parts[i].digits == 0) {
            if (skip != 0) return Outcome::refused;  // a second "::"
            skip = i;
        }
    }
    std::size_t hi, lo, skipped;
    if (skip != 0) {
        hi = skip;
        lo = count - skip - 1;
        if (parts[0].digits == 0 && --hi != 0) return Outcome::refused;
        if (parts[count - 1].digits == 0 && --lo != 0) return Outcome::refused;
        if (hi + lo >= static_cast<std::size_t>(kGroups)) return Outcome::refused;
        skipped = kGroups - (hi + lo);
    } else {
        if (count != static_cast<std::size_t>(kGroups)) return Outcome::refused;
        hi = count;
        lo = 0;
        skipped = 0;
    }
    u128 v = 0;
    auto take = [&](const Part& p) {
        if (p.digits == 0 || p.digits > 4) return false;
        v = (v << 16) | p.value;
        return true;
    };
    for (std::size_t i = 0; i < hi; ++i) {
        if (!take(parts[i])) return Outcome::refused;
    }
    if (skipped < static_cast<std::size_t>(kGroups)) v <<= 16 * skipped;  // "::" alone: v stays 0
    for (std::size_t i = count - lo; i < count; ++i) {
        if (!take(parts[i])) return Outcome::refused;
    }
    out = v;
    return Outcome::ok;
}

// A prefix length: ASCII decimal digits only (leading zeros allowed), 0 to 128.
bool length_of(std::string_view s, int& out) noexcept {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v <= kBits) v = v * 10 + (c - '0');  // stays above 128 once there, no overflow
    }
    if (v > kBits) return false;
    out = v;
    return true;
}

// The address in front of the "/" at `stop`, read in one pass. The "/" ends every scan, so no
// scan needs a bounds check. Accepts groups of 1 to 4 hex digits joined by single colons, with
// at most one "::" (leading, inside or trailing) that stands for at least one group, ending
// exactly at `stop`; false for anything else. It keeps no state between texts, so the reading
// of one text does not wait for the one before.
[[gnu::always_inline]] inline bool address_before_slash(const unsigned char* p, const unsigned char* stop, u128& out) noexcept {
    std::uint64_t hi = 0, lo = 0;            // the groups read so far, as 16-bit lanes
    std::uint64_t head_hi = 0, head_lo = 0;  // the groups in front of "::"
    int groups = 0;
    int head_groups = -1;  // how many; -1: no "::" yet
    unsigned c = kClass[*p];
    if (c == kIsColon) {
        if (p[1] != ':') return false;  // a leading single colon
        head_groups = 0;
        p += 2;
        c = kClass[*p];
    }
    if (c <= 15 || head_groups < 0) {
        for (;;) {
            if (c > 15) return false;  // an empty group
            unsigned g = c;
            const unsigned char* q = p + 1;
            while ((c = kClass[*q]) <= 15) {
                g = (g << 4) | c;
                ++q;
            }
            if (q - p > 4) return false;
            p = q;
            ++groups;
            hi = (hi << 16) | (lo >> 48);
            lo = (lo << 16) | g;
            if (c != kIsColon) break;
            c = kClass[*++p];
            if (c == kIsColon) {
                if (head_groups >= 0) return false;  // a second "::"
                head_groups = groups;
                head_hi = hi;
                head_lo = lo;
                hi = lo = 0;
                c = kClass[*++p];
                if (c > 15) break;  // trailing "::"
            }
        }
    }
    if (p != stop) return false;
    u128 value = (static_cast<u128>(hi) << 64) | lo;
    if (head_groups < 0) {
        if (groups != kGroups) return false;
    } else {
        if (groups >= kGroups) return false;  // "::" must stand for at least one group
        if (head_groups > 0) value |= ((static_cast<u128>(head_hi) << 64) | head_lo) << (16 * (kGroups - head_groups));
    }
    out = value;
    return true;
}

// The usual text ends in "/" and one to three digits, up to 128: where the "/" is (0: not such
// a text) and the length.
[[gnu::always_inline]] inline std::size_t slash_of(const unsigned char* text, std::size_t n, unsigned& len) noexcept {
    if (n < 4) return 0;
    const unsigned last = text[n - 1] - '0', before = text[n - 2] - '0';
    if (last > 9) return 0;
    if (text[n - 3] == '/' && before <= 9) {
        len = before * 10 + last;
        return n - 3;
    }
    if (text[n - 2] == '/') {
        len = last;
        return n - 2;
    }
    const unsigned first = text[n - 3] - '0';
    if (text[n - 4] == '/' && before <= 9 && first <= 9) {
        len = first * 100 + before * 10 + last;
        return len <= static_cast<unsigned>(kBits) ? n - 4 : 0;
    }
    return 0;
}

// The same forms as read_common() below, for any text (every byte read is checked against the
// end): the path for texts without a length.
bool read_checked(std::string_view s, Network& out, bool& has_length) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    u128 value = 0, head = 0;
    int groups = 0;
    int head_groups = -1;  // groups before "::"; -1: no "::"
    if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
        head_groups = 0;
        p += 2;
    }
    if (head_groups < 0 || (p != end && *p != '/')) {
        for (;;) {
            if (p == end) return false;
            unsigned d = kClass[*p];
            if (d > 15) return false;
            unsigned g = d;
            ++p;
            for (int i = 1; i < 4 && p != end && (d = kClass[*p]) <= 15; ++i, ++p) g = (g << 4) | d;
            if (p != end && kClass[*p] <= 15) return false;  // a fifth digit
            if (++groups > kGroups) return false;
            value = (value << 16) | g;
            if (p == end || *p == '/') break;
            if (*p != ':') return false;
            ++p;
            if (p != end && *p == ':') {
                if (head_groups >= 0) return false;  // a second "::"
                head_groups = groups;
                head = value;
                value = 0;
                ++p;
                if (p == end || *p == '/') break;  // trailing "::"
            }
        }
    }
    if (head_groups < 0) {
        if (groups != kGroups) return false;
    } else {
        if (groups >= kGroups) return false;  // "::" must stand for at least one group
        if (head_groups > 0) value |= head << (16 * (kGroups - head_groups));
    }
    int len = kBits;
    has_length = p != end;
    if (has_length) {
        ++p;  // the "/"
        const auto digits = end - p;
        if (digits < 1 || digits > 3) return false;
        len = 0;
        for (; p != end; ++p) {
            if (*p < '0' || *p > '9') return false;
            len = len * 10 + (*p - '0');
        }
        if (len > kBits) return false;
    }
    out = {value, len};
    return true;
}

// The written forms that nearly every stored prefix has, read without splitting the text: an
// address as address_before_slash() takes it, then nothing or "/" and 1 to 3 decimal digits up
// to 128. Every text it accepts reads the same through address() and length_of(); it answers
// false for everything else (refusals, IPv4 tails, zones, long runs of leading zeros in the
// length), which the full reader then decides.
[[gnu::always_inline]] inline bool read_common(std::string_view s, Network& out, bool& has_length) noexcept {
    const auto* text = reinterpret_cast<const unsigned char*>(s.data());
    unsigned len = 0;
    if (const std::size_t slash = slash_of(text, s.size(), len)) {
        u128 value;
        if (!address_before_slash(text, text + slash, value)) return false;
        has_length = true;
        out = {value, static_cast<int>(len)};
        return true;
    }
    return read_checked(s, out, has_length);
}

template <class Span>
void sort_by_start(std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
}

// Sorts 64-bit-index ranges by their start with a least-significant-digit radix sort, one pass
// per significant byte of the largest start: a /40 pool of /56 delegations needs two passes over
// the list instead of a comparison sort's log2(k) rounds. Short lists take the comparison sort.
template <class Span>
void radix_sort_by_start(std::vector<Span>& spans) {
    if (spans.size() < 64) return sort_by_start(spans);
    std::uint64_t top = 0;
    for (const auto& r : spans) top |= r.lo;
    std::vector<Span> scratch(spans.size());
    for (int shift = 0; shift < 64 && (top >> shift) != 0; shift += 8) {
        std::array<std::size_t, 257> start{};
        for (const auto& r : spans) ++start[((r.lo >> shift) & 0xff) + 1];
        for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
        for (const auto& r : spans) scratch[start[(r.lo >> shift) & 0xff]++] = r;
        spans.swap(scratch);
    }
}

// Walks ranges sorted by their start from `candidate`, every subnet below which is taken: a
// candidate is free unless the next range starts at or before it, in which case the candidate
// jumps past that range's end. `next` moves on through the ranges; `settle` may move the
// candidate on by other means (the bit map) and returns the candidate it leaves.
template <class Index, class Span, class Settle>
std::optional<Index> walk(const std::vector<Span>& spans, Index candidate, Index last, Settle settle) {
    std::size_t next = 0;
    for (;;) {
        candidate = settle(candidate);
        bool moved = false;
        for (; next < spans.size() && spans[next].lo <= candidate; ++next) {
            if (spans[next].hi >= candidate) {
                if (spans[next].hi == last) return std::nullopt;
                candidate = spans[next].hi + 1;
                moved = true;
            }
        }
        if (!moved) return candidate;
    }
}

}  // namespace

Reading read_full(std::string_view text) noexcept {
    Reading r;
    u128 value = 0;
    std::size_t used = 0;
    Outcome o = address(text, value, used);
    if (o != Outcome::ok) {
        // An address that stopped at "%" or "." is the platform's to read, unless a second "/"
        // makes the platform refuse the text before it looks at the address.
        if (o == Outcome::unsure) {
            std::size_t slash = text.find('/');
            if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) return r;
        }
        r.outcome = o;
        return r;
    }
    int len = kBits;
    r.has_length = used < text.size();
    if (r.has_length && !length_of(text.substr(used + 1), len)) return r;  // digits only: a second "/" fails here
    r.outcome = Outcome::ok;
    r.network = {value, len};
    return r;
}

Reading read(std::string_view text) noexcept {
    Reading r;
    if (read_common(text, r.network, r.has_length)) {
        r.outcome = Outcome::ok;
        return r;
    }
    return read_full(text);
}

std::size_t format(const Network& n, char* out) noexcept {
    std::array<std::uint32_t, kGroups> g{};
    for (int i = 0; i < kGroups; ++i) g[i] = static_cast<std::uint32_t>((n.address >> (16 * (kGroups - 1 - i))) & 0xffff);
    int best = -1, best_len = 0;
    for (int i = 0; i < kGroups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < kGroups && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    static constexpr char digits[] = "0123456789abcdef";
    char* p = out;
    for (int i = 0; i < kGroups; ++i) {
        if (i == best) {
            *p++ = ':';
            if (i == 0) *p++ = ':';
            i += best_len - 1;
            continue;
        }
        std::uint32_t v = g[i];
        int shift = v >= 0x1000 ? 12 : v >= 0x100 ? 8 : v >= 0x10 ? 4 : 0;
        for (; shift >= 0; shift -= 4) *p++ = digits[(v >> shift) & 0xf];
        if (i != kGroups - 1) *p++ = ':';
    }
    *p++ = '/';
    int len = n.length;
    if (len >= 100) *p++ = static_cast<char>('0' + len / 100);
    if (len >= 10) *p++ = static_cast<char>('0' + (len / 10) % 10);
    *p++ = static_cast<char>('0' + len % 10);
    return static_cast<std::size_t>(p - out);
}

std::string format(const Network& n) {
    char buf[kMaxText];
    return std::string(buf, format(n, buf));
}

std::string length_refusal(int base_length) {
    return "delegation length must be longer than the pool prefix (/" + std::to_string(base_length) +
           ") and at most 128";
}

FreeSearch::FreeSearch(const Network& base, int length, std::size_t expected)
    : valid_(delegation_fits(base.length, length)),
      narrow_(valid_ && length - base.length <= 64),
      length_(length),
      shift_(kBits - length),
      first_(base.first()),
      last_address_(base.last()),
      base_mask_(mask(base.length)) {
    if (!narrow_) return;
    last_ = static_cast<std::uint64_t>((last_address_ - first_) >> shift_);
    // k one-subnet networks leave one of the first k + 1 subnets free: that many bits, in whole
    // words, settle the answer unless wider networks push it further.
    const std::uint64_t wanted = (static_cast<std::uint64_t>(expected) / 64 + 1) * 64;
    bits_ = last_ < wanted - 1 ? last_ + 1 : wanted;
    bitmap_.assign((bits_ + 63) / 64, 0);
}

void FreeSearch::take_range(const Network& taken) {
    if (!valid_) return;
    u128 a = taken.first(), b = taken.last();
    if (b < first_ || a > last_address_) return;  // outside the pool: blocks nothing
    a = std::max(a, first_);
    b = std::min(b, last_address_);
    if (!narrow_) {
        wide_.push_back({(a - first_) >> shift_, (b - first_) >> shift_});
        return;
    }
    // Shorter than the delegation length: two subnets or more.
    ranges_.push_back({static_cast<std::uint64_t>((a - first_) >> shift_), static_cast<std::uint64_t>((b - first_) >> shift_)});
}

bool FreeSearch::take_text(std::string_view text) {
    Network n;
    bool has_length;
    if (!read_common(text, n, has_length)) {
        const Reading r = read_full(text);
        if (r.outcome != Outcome::ok) return false;
        n = r.network;
    }
    take(n);
    return true;
}

std::optional<u128> FreeSearch::lowest_free() {
    if (!valid_) return std::nullopt;
    if (!narrow_) {
        sort_by_start(wide_);
        auto found = walk<u128>(wide_, u128(0), (last_address_ - first_) >> shift_, [](u128 c) { return c; });
        if (!found) return std::nullopt;
        return first_ + (*found << shift_);
    }
    // The first subnet at or after c whose bit is clear; bits_ when every bit from c on is set
    // (the subnets from bits_ on have no bits: their networks are among the ranges).
    auto clear_bit = [&](std::uint64_t c) {
        if (c >= bits_) return c;
        std::size_t word = c >> 6;
        std::uint64_t free = ~bitmap_[word] & (~std::uint64_t(0) << (c & 63));
        while (free == 0 && ++word < bitmap_.size()) free = ~bitmap_[word];
        if (free == 0) return bits_;
        return std::min<std::uint64_t>(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(free)), bits_);
    };
    radix_sort_by_start(ranges_);
    auto found = walk<std::uint64_t>(ranges_, std::uint64_t(0), last_, clear_bit);
    if (found && *found >= bits_) {
        // Past the bits: the one-subnet networks further in count from here, with the ranges.
        ranges_.insert(ranges_.end(), far_.begin(), far_.end());
        far_.clear();
        radix_sort_by_start(ranges_);
        found = walk<std::uint64_t>(ranges_, *found, last_, [](std::uint64_t c) { return c; });
    }
    if (!found || *found > last_) return std::nullopt;
    return first_ + (static_cast<u128>(*found) << shift_);
}

std::optional<u128> next_free(const Network& base, int length, std::span<const Network> taken) {
    FreeSearch search(base, length, taken.size());
    for (const Network& t : taken) search.take(t);
    return search.lowest_free();
}

}  // namespace core::ipv6
