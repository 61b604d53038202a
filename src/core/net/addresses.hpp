// Which addresses a server that a tenant names (its directory, its mail server) may not have:
// this machine itself. A tenant who could point them at a loopback address, a link-local one or
// one of this server's own addresses would make the application connect to services that are
// only meant for this machine (and read from the answers what runs there).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::net {

// An IPv4 address as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that one comparison serves
// both families.
using Address = std::array<unsigned char, 16>;

// Whether an IPv6 address may carry a zone ("fe80::1%eth0"). A zone names an interface of the
// machine that reads the address, and may hold any text: an address that is stored, shown or
// compared with a database column takes none.
enum class Zone { refused, allowed };

// The address written in `text`, the whole text (nothing trimmed, no brackets): IPv4 in
// dotted-decimal form (exactly four parts of one to three ASCII digits, each at most 255, no
// leading zero), or IPv6 in one of the text forms of RFC 4291 section 2.2 (eight groups of one
// to four hexadecimal digits, or fewer with one "::", the last two groups possibly an IPv4
// address as above); with Zone::allowed an IPv6 address may be followed by "%" and a zone that
// is not empty and holds no further "%" (the zone is not part of the result). nullopt for
// anything else, names included.
std::optional<Address> parse(std::string_view text, Zone zone = Zone::refused);

// parse(text, zone) found an address.
inline bool is_ip_address(std::string_view text, Zone zone = Zone::refused) { return parse(text, zone).has_value(); }

enum class Kind {
    other,        // an address elsewhere
    loopback,     // 127.0.0.0/8, ::1
    unspecified,  // 0.0.0.0/8 and :: (a connection to them reaches this machine)
    link_local,   // 169.254.0.0/16, fe80::/10
    own,          // an address of one of this machine's interfaces
};

// What `address` is, given this machine's own addresses. IPv4-compatible and IPv4-mapped IPv6
// forms count as the IPv4 address they hold.
Kind kind_of(const Address& address, const std::vector<Address>& own);

// The addresses of this machine's interfaces (getifaddrs); empty when they cannot be read.
std::vector<Address> own_addresses();

// The address as text: dotted quad for IPv4, RFC 5952 form for IPv6.
std::string to_text(const Address& address);

// The refusal for staff of a `server` ("directory server", "mail server") found at `address`,
// one of this machine's addresses.
std::string local_server_message(std::string_view server, std::string_view address);

}  // namespace core::net
