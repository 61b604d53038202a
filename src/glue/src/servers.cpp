/*
 * Finds out whether a server host is, or resolves to, one of the local kinds of address, and words
 * the problem for the user.
 */
#include <glue/servers.hpp>

#include "core/net/addresses.hpp"

namespace glue {

namespace {
using namespace pybind11::literals;

Late settings{"django.conf:settings"};
Late getaddrinfo{"socket:getaddrinfo"};
Lazy SOCK_STREAM{"socket:SOCK_STREAM"};

// nullopt covers both text that is no address and an address of kind `other`.
std::optional<std::string> local(const std::string& text, const std::vector<core::net::Address>& own) {
    auto address = core::net::parse(text, core::net::Zone::allowed);
    if (!address || core::net::kind_of(*address, own) == core::net::Kind::other) return std::nullopt;
    return core::net::to_text(*address);
}

}  // namespace

// nullopt means no local address was found, or that the setting turns the check off.
std::optional<std::string> local_server_address(py::handle host) {
    if (truthy(getattr_or(settings.get(), "ALLOW_LOCAL_SERVERS", py::bool_(false)))) return std::nullopt;
    if (!PyUnicode_Check(host.ptr()) || !truthy(host)) return std::nullopt;
    std::vector<core::net::Address> own = core::net::own_addresses();
    std::string text = utf8(host);
    // A literal address is decided here, without a name lookup.
    if (core::net::parse(text, core::net::Zone::allowed)) return local(text, own);
    py::object found;
    try {
        found = getaddrinfo(host, py::none(), "type"_a = SOCK_STREAM);
    } catch (py::error_already_set& e) {
        // A failed lookup (gaierror is an OSError) or a name that cannot be encoded counts as no
        // match; other errors go on to the caller.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeError)) return std::nullopt;
        throw;
    }
    // One local result is enough, even when the name has other addresses.
    for (py::handle info : found) {
        py::object sockaddr = item(info, 4);
        if (auto hit = local(str_utf8(item(sockaddr, 0)), own)) return hit;
    }
    return std::nullopt;
}

py::object local_server_problem(py::handle host, std::string_view server) {
    auto address = local_server_address(host);
    if (!address) return py::none();
    return from_utf8(core::net::local_server_message(server, *address));
}

}  // namespace glue
