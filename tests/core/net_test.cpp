#include "core/net/addresses.hpp"

#include <gtest/gtest.h>

namespace n = core::net;

namespace {

n::Address at(const char* text) { return n::parse(text).value(); }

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
    EXPECT_EQ(n::to_text(at("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(n::to_text(at("2001:0db8:0:0::1")), "2001:db8::1");
    EXPECT_EQ(n::local_server_message("mail server", "127.0.0.1"),
              "The mail server cannot be this server itself (127.0.0.1 is a loopback, link-local or one of this "
              "server's own addresses). Enter the name of your mail server.");
}

TEST(NetAddresses, ThisMachineHasALoopbackInterface) {
    bool found = false;
    for (const n::Address& a : n::own_addresses()) found = found || n::kind_of(a, {}) == n::Kind::loopback;
    EXPECT_TRUE(found);
}
