// Servers that a tenant names (its directory, its mail server) must not be this machine: not a
// loopback address, not a link-local one, not one of this server's own addresses, unless the
// ALLOW_LOCAL_SERVERS setting allows them (a test machine whose servers run on loopback).
#pragma once

#include <glue/glue.hpp>

#include <optional>
#include <string>

namespace glue __attribute__((visibility("hidden"))) {

// The first address of `host` (an address, or a name looked up through socket.getaddrinfo, read
// at each call) that is this machine's, as text; nullopt when there is none, when the setting
// allows them, or when the name cannot be looked up (connecting then fails and says so).
std::optional<std::string> local_server_address(py::handle host);

// The refusal of `host` for staff (see core::net::local_server_message), or None.
py::object local_server_problem(py::handle host, std::string_view server);

}  // namespace glue
