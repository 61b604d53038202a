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

// The address written in `text`: dotted-quad IPv4 (four decimal parts, as inet_pton reads it)
// or IPv6 (a zone after "%" is ignored); nullopt for anything else, names included.
std::optional<Address> parse(std::string_view text);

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
