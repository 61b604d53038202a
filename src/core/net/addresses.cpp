/*
 * Brings IPv4 and IPv6 addresses into one 16-byte form and sorts them into kinds. Typed text
 * enters through parse() and interface addresses through own_addresses(); both yield that form, so
 * kind_of() can compare them byte by byte. The caller passes the own-address list to kind_of(),
 * and nothing is kept between calls. to_text() goes the other way, from bytes to text.
 */
#include "core/net/addresses.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace core::net {

namespace {

// Comparisons read just the first 12 bytes; the last four are the slot mapped() fills.
constexpr Address kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

Address mapped(const unsigned char* v4) {
    Address a = kMappedPrefix;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

bool starts_with_zeros(const Address& a, int bytes) {
    return std::all_of(a.begin(), a.begin() + bytes, [](unsigned char b) { return b == 0; });
}

// The IPv4 address an IPv6 form holds (mapped ::ffff:a.b.c.d, or the old compatible ::a.b.c.d
// other than :: and ::1), if it holds one.
std::optional<Address> as_v4(const Address& a) {
    if (std::equal(a.begin(), a.begin() + 12, kMappedPrefix.begin())) return a;
    if (starts_with_zeros(a, 12) && !starts_with_zeros(a, 15)) return mapped(a.data() + 12);
    return std::nullopt;
}

}  // namespace

std::optional<Address> parse(std::string_view text, Zone zone) {
    // The zone is cut off before inet_pton sees the text: "fe80::1%eth0" is parsed as "fe80::1".
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        std::string_view name = text.substr(pct + 1);
        if (zone == Zone::refused || name.empty() || name.find('%') != std::string_view::npos) return std::nullopt;
        text = text.substr(0, pct);
        if (text.find(':') == std::string_view::npos) return std::nullopt;  // only IPv6 has zones
    }
    // inet_pton reads a terminated string: a NUL inside would end the text early.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    Address a;
    if (s.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
        return a;
    }
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    return mapped(v4);
}

Kind kind_of(const Address& address, const std::vector<Address>& own) {
    Address a = as_v4(address).value_or(address);
    bool v4 = std::equal(a.begin(), a.begin() + 12, kMappedPrefix.begin());
    if (v4) {
        const unsigned char* b = a.data() + 12;
        if (b[0] == 127) return Kind::loopback;
        if (b[0] == 0) return Kind::unspecified;
        if (b[0] == 169 && b[1] == 254) return Kind::link_local;
    } else {
        if (starts_with_zeros(a, 15) && a[15] == 1) return Kind::loopback;
        if (starts_with_zeros(a, 16)) return Kind::unspecified;
        // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does
        // not.
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return Kind::link_local;
    }
    // Tested last, so a loopback or link-local address that is also in the list keeps its more
    // specific kind. Both sides are normalised before comparing.
    for (const Address& mine : own)
        if (as_v4(mine).value_or(mine) == a) return Kind::own;
    return Kind::other;
}

std::vector<Address> own_addresses() {
    std::vector<Address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface entry may carry no address.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // sin_addr is in network byte order, so its bytes can be copied as they stand.
            out.push_back(mapped(reinterpret_cast<const unsigned char*>(&in->sin_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            Address a;
            std::memcpy(a.data(), &in6->sin6_addr, 16);
            out.push_back(a);
        }
    }
    freeifaddrs(list);
    return out;
}

std::string to_text(const Address& address) {
    char buf[INET6_ADDRSTRLEN];
    // The buffer is sized for the longer IPv6 text and so fits both families; a failed conversion
    // gives an empty string.
    if (std::equal(address.begin(), address.begin() + 12, kMappedPrefix.begin()))
        return inet_ntop(AF_INET, address.data() + 12, buf, sizeof buf) ? buf : "";
    return inet_ntop(AF_INET6, address.data(), buf, sizeof buf) ? buf : "";
}

std::string local_server_message(std::string_view server, std::string_view address) {
    std::string out = "The ";
    out.append(server).append(" cannot be this server itself (").append(address);
    out.append(" is a loopback, link-local or one of this server's own addresses). Enter the name of your ");
    out.append(server).append(".");
    return out;
}

}  // namespace core::net
