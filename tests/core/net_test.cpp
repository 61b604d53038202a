/*
 * Checks how address texts become parsed values, how those are sorted into kinds relative to this
 * machine, and how they are printed again. The tables use literal texts and a fixed list of own
 * addresses, so their results do not depend on the host. One test does read the host's interfaces,
 * and it needs a loopback interface to pass.
 */
#include "core/net/addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace n = core::net;
using namespace std::string_literals;

namespace {

// An address as a server check reads it (a zone allowed).
n::Address at(const char* text) { return n::parse(text, n::Zone::allowed).value(); }

}  // namespace

TEST(NetAddresses, WhatIsThisMachine) {
    using K = n::Kind;
    const std::vector<n::Address> own = {at("192.0.2.10"), at("2001:db8::10")};
    const std::pair<const char*, K> cases[] = {
        {"127.0.0.1", K::loopback},          {"127.8.9.10", K::loopback},      {"::1", K::loopback},
        {"::ffff:127.0.0.1", K::loopback},   {"::127.0.0.1", K::loopback},     {"0.0.0.0", K::unspecified},
        {"0.1.2.3", K::unspecified},         {"::", K::unspecified},           {"::ffff:0.0.0.0", K::unspecified},
        {"169.254.169.254", K::link_local},  {"fe80::1", K::link_local},       {"fe80::1%eth0", K::link_local},
        {"febf::1", K::link_local},          {"192.0.2.10", K::own},           {"::ffff:192.0.2.10", K::own},
        {"2001:db8::10", K::own},            {"192.0.2.11", K::other},         {"10.0.0.5", K::other},
        {"192.168.1.1", K::other},           {"fec0::1", K::other},            {"2001:db8::11", K::other},
        {"128.0.0.1", K::other},             {"169.255.0.1", K::other},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(n::kind_of(at(text), own), kind) << text;
}

TEST(NetAddresses, OnlyAddressesParse) {
    for (const char* text : {"localhost", "ldap.example.com", "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4x",
                             "[::1]", "::1::2", " 127.0.0.1"})
        EXPECT_FALSE(n::parse(text).has_value()) << text;
    // The whole text and nothing else: a forwarded client address, a router's address.
    for (const char* ok : {"1.2.3.4", "127.0.0.1", "::1", "::ffff:1.2.3.4", "2001:DB8::1", "::1.2.3.4",
                           "0000:0000:0000:0000:0000:ffff:255.255.255.255"})
        EXPECT_TRUE(n::is_ip_address(ok)) << ok;
    for (std::string bad : {""s, "01.2.3.4"s, "1.2.3"s, "256.1.1.1"s, "fe80::1%eth0"s, "1.2.3.4 "s,
                            " 1.2.3.4"s, "0x1.2.3.4"s, "1::2::3"s, "2001:db8:0:0:0:0:0:1:2"s,
                            "<script>"s, "1.2.3.4, 5.6.7.8"s, "1.2.3.4\0junk"s, "::1\0junk"s,
                            std::string(60, '1')})
        EXPECT_FALSE(n::is_ip_address(bad)) << bad;
    // A zone where one is allowed: not empty, no second "%", only after an IPv6 address; it is not
    // part of the address.
    for (std::string ok : {"fe80::1%eth0"s, "fe80::1%a b"s, "fe80::1%\0"s})
        EXPECT_EQ(n::parse(ok, n::Zone::allowed), at("fe80::1")) << ok;
    for (std::string bad : {"fe80::1%"s, "fe80::1%a%b"s, "192.0.2.1%eth0"s, "%eth0"s, "127.0.0.1\0%x"s})
        EXPECT_FALSE(n::is_ip_address(bad, n::Zone::allowed)) << bad;
    EXPECT_EQ(n::to_text(at("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(n::to_text(at("2001:0db8:0:0::1")), "2001:db8::1");
    EXPECT_EQ(n::local_server_message("mail server", "127.0.0.1"),
              "The mail server cannot be this server itself (127.0.0.1 is a loopback, link-local or one of this "
              "server's own addresses). Enter the name of your mail server.");
}

TEST(NetAddresses, ThisMachineHasALoopbackInterface) {
    bool found = false;
    // The empty list of own addresses means a match here can only come from the address's own
    // range.
    for (const n::Address& a : n::own_addresses()) found = found || n::kind_of(a, {}) == n::Kind::loopback;
    EXPECT_TRUE(found);
}
