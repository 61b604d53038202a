// FreeRADIUS file names, the LDAP URI, and the module and policy texts byte for byte.
#include "core/ldap/freeradius.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace l = core::ldap;
using l::Text;

TEST(WholeNumber, DecimalText) {
    struct Case { Text in; std::optional<std::string> out; };
    const Case cases[] = {
        {U"12", "12"},   {U" 12 ", "12"}, {U"\t7\n", "7"}, {U"007", "7"},   {U"+7", "7"},
        {U"-3", "-3"},   {U"-0", "0"},    {U"0", "0"},     {U"123456789012345678901234567890", "123456789012345678901234567890"},
        {U"", std::nullopt},   {U" ", std::nullopt},    {U"1_000", std::nullopt}, {U"12a", std::nullopt},
        {U"1 2", std::nullopt}, {U"+", std::nullopt},   {U"\uff11\uff12", std::nullopt}, {U"0x10", std::nullopt},
        {U"1.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(l::decimal_of(c.in), c.out) << l::to_utf8(c.in);
}

TEST(Names, ModuleAndCaPaths) {
    EXPECT_EQ(l::module_name("7"), "ldap_org7");
    EXPECT_EQ(l::module_rel("7"), "mods-enabled/ldap_org7");
    EXPECT_EQ(l::ca_rel("12"), "certs/ldap_org12-ca.pem");
    EXPECT_EQ(l::uri(true, U"10.0.0.5", "636"), U"ldaps://10.0.0.5:636");
    EXPECT_EQ(l::uri(false, U" Ldap.Example ", "389"), U"ldap:// Ldap.Example :389");
}

TEST(Names, CaFilePathInNormalForm) {
    struct Case { std::string dir, out; };
    const Case cases[] = {
        {"/etc/raddb", "/etc/raddb/certs/ldap_org7-ca.pem"},
        {"/etc/raddb/", "/etc/raddb/certs/ldap_org7-ca.pem"},
        {"/etc//raddb", "/etc/raddb/certs/ldap_org7-ca.pem"},
        {"//etc/./raddb/.", "/etc/raddb/certs/ldap_org7-ca.pem"},
        {"/etc/freeradius/3.0/../3.0", "/etc/freeradius/3.0/../3.0/certs/ldap_org7-ca.pem"},
        {"raddb", "raddb/certs/ldap_org7-ca.pem"},
        {"./raddb", "raddb/certs/ldap_org7-ca.pem"},
        {"", "certs/ldap_org7-ca.pem"},
        {"/", "/certs/ldap_org7-ca.pem"},
    };
    for (const Case& c : cases) EXPECT_EQ(l::join_normal(c.dir, l::ca_rel("7")), c.out) << c.dir;
}

namespace {

l::ModuleText module(bool tls, bool starttls, bool verify) {
    l::ModuleText m;
    m.id = "7";
    m.uri = starttls || !tls ? U"ldap://ldap.example.test:389" : U"ldaps://ldap.example.test:636";
    m.bind_dn = U"cn=search,ou=svc,dc=example,dc=test";
    m.bind_password = U"s3cr\u00e9t";
    m.search_base = U"ou=people, dc=example, dc=test";
    m.username_attribute = U"uid";
    m.tls = tls;
    m.starttls = starttls;
    m.verify = verify;
    m.ca_file = U"/etc/raddb/certs/ldap_org7-ca.pem";
    return m;
}

const Text kHead = U"ldap ldap_org7 {\n"
                   U"    server = 'ldaps://ldap.example.test:636'\n"
                   U"    identity = 'cn=search,ou=svc,dc=example,dc=test'\n"
                   U"    password = 's3cr\u00e9t'\n"
                   U"    base_dn = 'ou=people, dc=example, dc=test'\n"
                   U"    user {\n"
                   U"        base_dn = \"${..base_dn}\"\n"
                   U"        filter = \"(uid=%{%{Stripped-User-Name}:-%{User-Name}})\"\n"
                   U"    }\n"
                   U"    update {\n"
                   U"        control:Tmp-String-3 += 'uid'\n"
                   U"    }\n";
const Text kPool = U"    pool {\n"
                   U"        start = 0\n"
                   U"        min = 0\n"
                   U"        max = ${thread[pool].max_servers}\n"
                   U"    }\n"
                   U"}\n";

Text plain(Text head) {
    std::size_t at = head.find(U"ldaps://ldap.example.test:636");
    return head.replace(at, 29, U"ldap://ldap.example.test:389");
}

std::size_t lines(const Text& t) { return static_cast<std::size_t>(std::count(t.begin(), t.end(), U'\n')); }

}  // namespace

TEST(RenderModule, ThreeModesByteForByte) {
    const Text ldaps_verify = kHead +
                              U"    tls {\n"
                              U"        ca_file = /etc/raddb/certs/ldap_org7-ca.pem\n"
                              U"        require_cert = 'demand'\n"
                              U"    }\n" + kPool;
    const Text starttls_noverify = plain(kHead) +
                                   U"    tls {\n"
                                   U"        require_cert = 'never'\n"
                                   U"        start_tls = yes\n"
                                   U"    }\n" + kPool;
    const Text starttls_verify = plain(kHead) +
                                 U"    tls {\n"
                                 U"        ca_file = /etc/raddb/certs/ldap_org7-ca.pem\n"
                                 U"        require_cert = 'demand'\n"
                                 U"        start_tls = yes\n"
                                 U"    }\n" + kPool;
    struct Case { bool tls, starttls, verify; Text text; std::size_t lines; };
    const Case cases[] = {
        {true, false, true, ldaps_verify, 22},
        {true, false, false, kHead + U"    tls {\n        require_cert = 'never'\n    }\n" + kPool, 21},
        {true, true, false, starttls_noverify, 22},
        {true, true, true, starttls_verify, 23},
        {false, false, true, plain(kHead) + kPool, 18},  // "none": no TLS block whatever checking says
    };
    for (const Case& c : cases) {
        Text out = l::render_module(module(c.tls, c.starttls, c.verify));
        EXPECT_EQ(out, c.text) << l::to_utf8(out);
        EXPECT_EQ(lines(out), c.lines);
    }
}

TEST(RenderPolicies, BranchesInTheGivenOrder) {
    const Text header = U"# Generated by Quorvane (bastrovel). Do not edit by hand.\n";
    EXPECT_EQ(l::render_auth_policy({"3", "12"}),
              header + U"ldap_backend_authenticate {\n"
                       U"    update control {\n"
                       U"        Tmp-String-1 := \"ldap\"\n"
                       U"    }\n"
                       U"    if (&control:Tmp-String-0 == \"3\") {\n"
                       U"        ldap_org3\n"
                       U"    }\n"
                       U"    if (&control:Tmp-String-0 == \"12\") {\n"
                       U"        ldap_org12\n"
                       U"    }\n"
                       U"}\n");
    const Text select_open = header + U"ldap_backend_select {\n"
                                      U"    update control {\n"
                                      U"        Tmp-String-0 := \"%{sql:SELECT organization_id FROM nas WHERE nasname = "
                                      U"'%{Packet-Src-IP-Address}'}\"\n"
                                      U"    }\n";
    const Text branch7 =
        U"    if (&control:Tmp-String-0 == \"7\") {\n"
        U"        if (!&User-Password) {\n"
        U"            update request {\n"
        U"                Tmp-String-2 := \"quorvane: no password\"\n"
        U"            }\n"
        U"            reject\n"
        U"        }\n"
        U"        ldap_org7\n"
        U"        if (&control:LDAP-UserDn) {\n"
        U"            if (!(&control:Tmp-String-3[*] == \"%{%{Stripped-User-Name}:-%{User-Name}}\")) {\n"
        U"                update request {\n"
        U"                    Tmp-String-2 := \"quorvane: not in directory\"\n"
        U"                }\n"
        U"                reject\n"
        U"            }\n"
        U"            if (\"%{sql:SELECT COUNT(*) FROM subscribers_subscriber WHERE username = '%{User-Name}' AND "
        U"organization_id = 7}\" != \"1\") {\n"
        U"                update request {\n"
        U"                    Tmp-String-2 := \"quorvane: not a subscriber\"\n"
        U"                }\n"
        U"                reject\n"
        U"            }\n"
        U"            update control {\n"
        U"                Auth-Type := LDAP\n"
        U"            }\n"
        U"        }\n"
        U"        if (!&control:LDAP-UserDn) {\n"
        U"            update request {\n"
        U"                Tmp-String-2 := \"quorvane: not in directory\"\n"
        U"            }\n"
        U"            reject\n"
        U"        }\n"
        U"    }\n";
    EXPECT_EQ(l::render_select_policy({"7"}), select_open + branch7 + U"}\n");
    EXPECT_EQ(lines(l::render_select_policy({"3", "9", "12"})), 6u + 32u * 3);
    EXPECT_EQ(l::render_select_policy({}), select_open + U"}\n");
    EXPECT_EQ(lines(l::render_auth_policy({})), 6u);
}
