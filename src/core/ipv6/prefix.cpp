#include "core/ipv6/prefix.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace core::ipv6 {
namespace {

constexpr int kGroups = 8;

// Character classes for the one pass over an address: hex digit values, the part separator,
// the two characters whose forms are left to the platform, and everything else.
enum : std::int8_t { kColon = -1, kUnsure = -2, kBad = -3, kSlash = -4 };

constexpr std::array<std::int8_t, 256> make_classes() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    t[':'] = kColon;
    t['%'] = kUnsure;  // zone index
    t['.'] = kUnsure;  // IPv4 tail
    t['/'] = kSlash;   // end of the address
    return t;
}
constexpr auto kClasses = make_classes();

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
        std::int8_t k = kClasses[static_cast<unsigned char>(s[i])];
        if (k >= 0) {
            cur.value = (cur.value << 4) | static_cast<std::uint32_t>(k);
            ++cur.digits;
        } else if (k == kColon) {
            if (count == kGroups) return Outcome::refused;  // more than 8 colons
            parts[count++] = cur;
            cur = Part{};
        } else if (k == kSlash) {
            break;
        } else {
            return k == kUnsure ? Outcome::unsure : Outcome::refused;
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

template <class Index>
struct Span {
    Index lo, hi;
};

// Sorts 64-bit-index ranges by their start with a least-significant-digit radix sort, one pass
// per significant byte of the largest start: a /40 pool of /56 delegations needs two passes over
// the list instead of a comparison sort's log2(k) rounds.
void sort_by_start(std::vector<Span<std::uint64_t>>& spans) {
    std::uint64_t top = 0;
    for (const auto& r : spans) top |= r.lo;
    std::vector<Span<std::uint64_t>> scratch(spans.size());
    for (int shift = 0; shift < 64 && (top >> shift) != 0; shift += 8) {
        std::array<std::size_t, 257> start{};
        for (const auto& r : spans) ++start[((r.lo >> shift) & 0xff) + 1];
        for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
        for (const auto& r : spans) scratch[start[(r.lo >> shift) & 0xff]++] = r;
        spans.swap(scratch);
    }
}

void sort_by_start(std::vector<Span<u128>>& spans) {
    std::sort(spans.begin(), spans.end(), [](const Span<u128>& a, const Span<u128>& b) { return a.lo < b.lo; });
}

// Walks the taken subnet-index ranges in order of their start: a candidate is free unless the
// next range starts at or before it, in which case the candidate jumps past that range's end.
template <class Index>
std::optional<Index> lowest_free(std::vector<Span<Index>>& spans, Index last) {
    sort_by_start(spans);
    Index candidate = 0;
    for (const auto& r : spans) {
        if (r.lo > candidate) break;
        if (r.hi >= candidate) {
            if (r.hi == last) return std::nullopt;
            candidate = r.hi + 1;
        }
    }
    return candidate;
}

template <class Index>
std::optional<u128> search(const Network& base, int length, std::span<const Network> taken) {
    const int shift = kBits - length;
    const u128 first = base.first();
    const u128 last_address = base.last();
    const Index last = static_cast<Index>((last_address - first) >> shift);
    std::vector<Span<Index>> spans;
    spans.reserve(taken.size());
    for (const Network& t : taken) {
        u128 a = t.first(), b = t.last();
        if (b < first || a > last_address) continue;  // outside the pool: blocks nothing
        a = std::max(a, first);
        b = std::min(b, last_address);
        spans.push_back({static_cast<Index>((a - first) >> shift), static_cast<Index>((b - first) >> shift)});
    }
    auto found = lowest_free<Index>(spans, last);
    if (!found) return std::nullopt;
    return first + (static_cast<u128>(*found) << shift);
}

}  // namespace

Reading read(std::string_view text) noexcept {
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

std::optional<u128> next_free(const Network& base, int length, std::span<const Network> taken) {
    if (!delegation_fits(base.length, length)) return std::nullopt;
    if (length - base.length <= 64) return search<std::uint64_t>(base, length, taken);
    return search<u128>(base, length, taken);
}

}  // namespace core::ipv6
