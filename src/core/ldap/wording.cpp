/*
 * Turns what the ldapsearch tool returned and printed into one sentence for staff, and builds that
 * tool's argument list. ldap_error_message takes the first rule that matches: it hands certificate
 * trouble to certificate_problem, a refused bind to ad_subcode and then ad_reason, and falls back
 * on the last line the tool printed. needs_diagnosis picks out the runs worth probing step by
 * step, and diagnosis_sentence words the step that failed. Nothing is remembered between calls,
 * and the fixed sentences are ASCII, widened at the moment they are used.
 */
#include "core/ldap/wording.hpp"

namespace core::ldap {
namespace {

// The parts are views, often of temporaries made by w() in the same call. Those live until the
// calling expression ends, so the text has to be copied into `out` here and no view may be kept.
Text cat(std::initializer_list<TextView> parts) {
    Text out;
    for (TextView p : parts) out += p;
    return out;
}

Text w(std::string_view ascii) { return widen(ascii); }

// Capital A to F are left out on purpose of the rule: callers pass text that is already
// lower-cased.
bool is_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f'); }

// The three characters of the first match of \bdata ([0-9a-f]{3})\b in `low`.
std::optional<Text> ad_subcode(TextView low, const IsWord& is_word) {
    static constexpr std::u32string_view kData = U"data ";
    // Resuming one character further on lets a later "data " count when an earlier one fails a
    // test below. In "error, data 52e, v4563" the match gives "52e"; "metadata 52e" fails on the
    // letter before it, and "data 52e1" on the digit after it.
    for (std::size_t i = low.find(kData); i != TextView::npos; i = low.find(kData, i + 1)) {
        if (i > 0 && is_word(low[i - 1])) continue;
        std::size_t h = i + kData.size();
        // Keeps the three reads on the next line inside the text; ending exactly after the third
        // digit is still a match.
        if (h + 3 > low.size()) continue;
        if (!is_hex(low[h]) || !is_hex(low[h + 1]) || !is_hex(low[h + 2])) continue;
        if (h + 3 < low.size() && is_word(low[h + 3])) continue;
        return Text(low.substr(h, 3));
    }
    return std::nullopt;
}

// Both a missing key and one not in the table, say "999", fall through to the first entry, so the
// table must not be empty and its first entry must stay the general name-or-password sentence.
Text ad_reason(const std::optional<Text>& key) {
    if (key) {
        for (const auto& [code, text] : kAdBindReasons)
            if (*key == widen(code)) return w(text);
    }
    return w(kAdBindReasons.front().second);
}

}  // namespace

// Keys are compared exactly with what ad_subcode cut from lower-cased text, so they must be three
// lower-case characters; "52E" would not be found.
const std::vector<std::pair<std::string_view, std::string_view>> kAdBindReasons = {
    {"52e", "The search account's name or password was rejected by the directory."},
    {"525", "The search account was not found in the directory. Check the search account (DN)."},
    {"530", "The search account is not allowed to log on at this time of day."},
    {"531", "The search account is not allowed to log on from this server."},
    {"532", "The search account's password has expired. Set a new one in the directory, then enter it here."},
    {"533", "The search account is disabled in the directory."},
    {"701", "The search account has expired in the directory."},
    {"773", "The search account must change its password before it can be used. Set a new one in the "
            "directory, then enter it here."},
    {"775", "The search account is locked out in the directory, usually after too many wrong passwords. "
            "Unlock it, then check the password here."},
};

Text timeout_message(TextView seconds) {
    return cat({w("The directory did not answer within "), seconds, w(" seconds.")});
}

// Each element is one whole argument, so a DN with spaces or commas needs no quoting as long as
// the list is not joined into a shell command. The password travels by file name, which keeps it
// out of the process list.
std::vector<Text> ldapsearch_args(TextView uri, TextView bind_dn, TextView password_file, TextView search_base,
                                  bool starttls) {
    std::vector<Text> a = {w("ldapsearch"), w("-x"), w("-H"), Text(uri), w("-D"), Text(bind_dn),
                           w("-y"), Text(password_file), w("-b"), Text(search_base), w("-s"), w("base"),
                           w("-l"), w("10"), w("-o"), w("nettimeout=5")};
    // The doubled Z makes the tool stop if StartTLS fails; a single Z would let it carry on
    // without encryption. It has to be added before the filter, because options come ahead of the
    // filter and the attribute name.
    if (starttls) a.push_back(w("-ZZ"));
    a.push_back(w("(objectClass=*)"));
    a.push_back(w("dn"));
    return a;
}

Text last_line(TextView text) {
    std::vector<TextView> lines = split_lines(text);
    // Walks backwards so that trailing blank lines are skipped: "first", "second", "" and "  "
    // give "second".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        TextView t = strip(*it);
        if (!t.empty()) return Text(t);
    }
    return w(kNoDetails);
}

Text msg_name_mismatch(TextView host) {
    return cat({w("The directory's certificate is not issued to the name '"), host,
                w("'. Enter the server name exactly as it appears on its certificate - usually its full DNS "
                  "name, such as "),
                w(kExampleServer), w(".")});
}

// A number or a phrase alone is enough to pick a sentence, and the first test that holds wins.
// With code 18 and a text saying "has expired", the answer is the wrong-CA sentence. The phrases
// are lower-case because they are searched for in `low`.
std::optional<Text> certificate_problem(std::optional<long long> code, TextView text, TextView host) {
    Text low = ascii_lower(text);
    auto is = [&](long long n) { return code && *code == n; };
    if (is(18) || is(19) || is(20) || is(21) || contains(low, "local issuer") || contains(low, "self signed") ||
        contains(low, "self-signed"))
        return w(kMsgWrongCa);
    if (is(62) || contains(low, "hostname mismatch") || contains(low, "hostname does not match"))
        return msg_name_mismatch(host);
    if (is(10) || contains(low, "has expired")) return w(kMsgCertExpired);
    if (is(9) || contains(low, "not yet valid")) return w(kMsgCertNotYet);
    return std::nullopt;
}

Wording ldap_error_message(std::optional<long long> returncode, TextView err, TextView out, TextView host,
                           const IsWord& is_word) {
    // The order of the rules below matters, since one error text can satisfy several of them.
    // Phrases are tried as well as the exit status, so a null status can still reach a specific
    // rule.
    Text low = ascii_lower(err);
    auto rc = [&](long long n) { return returncode && *returncode == n; };
    if (contains(low, "certificate verify failed") || contains(low, "hostname does not match")) {
        // An empty host would leave a pair of empty quotes in the name-mismatch sentence.
        Text name = host.empty() ? w(kTheServer) : Text(host);
        // No verification number is known here, so the phrases in the error text decide. Text that
        // names no known problem still stays a certificate failure and is shown with the tool's
        // own last line.
        if (auto m = certificate_problem(std::nullopt, err, name)) return {Rule::certificate, *m};
        return {Rule::certificate, cat({w(kCouldNotCheckPrefix), last_line(err)})};
    }
    // Must come before the plain "can't contact" rule further down, which the same text would also
    // satisfy and which would hide the advice about the port.
    if (contains(low, "ldap_start_tls") && contains(low, "can't contact ldap server"))
        return {Rule::starttls_contact, w(kMsgStarttlsWrongPort)};
    if (rc(49) || contains(low, "invalid credentials"))
        return {Rule::credentials, ad_reason(ad_subcode(low, is_word))};
    // The missing-entry phrase is also looked for in standard output, where the tool can print the
    // search result; the other rules read standard error only.
    if (rc(32) || contains(low, "no such object") || contains(ascii_lower(out), "no such object"))
        return {Rule::base_not_found, w(kMsgBaseNotFound)};
    if (rc(50) || contains(low, "insufficient access")) return {Rule::no_access, w(kMsgNoAccess)};
    if (contains(low, "can't contact ldap server")) return {Rule::cant_contact, w(kMsgCantContact)};
    return {Rule::other, cat({w(kTestFailedPrefix), last_line(err)})};
}

bool needs_diagnosis(TextView err) {
    Text low = ascii_lower(err);
    // An error text that mentions the StartTLS step gets no diagnosis, even though it also says
    // the server could not be contacted.
    return contains(low, "can't contact ldap server") && !contains(low, "ldap_start_tls");
}

Text diagnosis_sentence(Failure f, TextView host, TextView port, TextView timeout, TextView detail) {
    switch (f) {
        case Failure::resolve:
            return cat({w("The server name '"), host,
                        w("' could not be found. Check the spelling, and that this server can look it up (its DNS "
                          "settings, or an entry in /etc/hosts).")});
        case Failure::refused:
        case Failure::connect_timeout:
            // One sentence for both: a closed port is not told from a silent one.
            return cat({w("Could not reach a directory at "), host, w(" on port "), port,
                        w(": the connection was refused or not answered in time. Check the server name, the port "
                          "(usually 636 for LDAPS, or 389 for StartTLS or no encryption) and any firewall.")});
        case Failure::connect_error:
            return cat({w("Could not connect to "), host, w(" on port "), port, w(": "), detail, w(".")});
        case Failure::handshake_timeout:
            return cat({host, w(" accepted the connection on port "), port,
                        w(" but did not complete an encrypted handshake within "), timeout,
                        w(" seconds. Check this is the LDAPS port (usually 636).")});
        case Failure::not_tls:
            return cat({host, w(" answered on port "), port,
                        w(", but not with an encrypted LDAPS connection. LDAPS normally uses port 636; port 389 "
                          "is for StartTLS or no encryption.")});
    }
    // Reached only by a value that is none of the enumerators; a new Failure needs its own case,
    // or staff would see an empty sentence.
    return {};
}

}  // namespace core::ldap
