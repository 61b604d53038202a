/*
 * Holds the text side of a directory login check: it builds the command lines for the two OpenLDAP
 * tools and interprets what they report, but runs nothing and keeps no changing state. A filter
 * from user_filter goes into search_args, and an entry the search finds must pass is_user before
 * its DN is given to bind_args. When that bind is refused, ad_subcode picks the code out of the
 * diagnostic and user_bind_reason turns it into a sentence.
 */
#include "core/directory/check.hpp"

#include "core/directory/ldif.hpp"

namespace core::directory {

const std::vector<std::pair<std::string_view, std::string_view>> kUserBindReasons = {
    {"52e", "The password is not correct."},
    {"525", "The directory has no such user."},
    {"530", "The directory does not allow this user to log on at this time of day."},
    {"531", "The directory does not allow this user to log on from here."},
    {"532", "The user's password has expired in the directory. They must set a new one."},
    {"533", "The user's account is disabled in the directory."},
    {"701", "The user's account has expired in the directory."},
    {"773", "The user must change their password in the directory before they can log in."},
    {"775", "The user's account is locked out in the directory, usually after too many wrong passwords."},
};

std::string with_name(std::string_view message, std::string_view name) {
    static constexpr std::string_view kPlaceholder = "{name}";
    std::string out(message);
    std::size_t at = out.find(kPlaceholder);
    // Only the first placeholder is replaced and the result is not searched again, so a name that
    // itself contains "{name}" is inserted as it is. A message without the placeholder comes back
    // unchanged.
    if (at != std::string::npos) out.replace(at, kPlaceholder.size(), name);
    return out;
}

std::string_view user_bind_reason(const std::optional<std::string>& code) {
    if (code) {
        for (const auto& [key, text] : kUserBindReasons)
            if (key == *code) return text;
    }
    // The fallback goes by position, so reordering the table changes the sentence given for
    // unknown codes. The views point at string literals and stay valid for the life of the
    // program.
    return kUserBindReasons.front().second;
}

std::optional<std::string> ad_subcode(std::u32string_view low, const IsWord& is_word) {
    static constexpr std::u32string_view kData = U"data ";
    auto hex = [](char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f'); };
    // A rejected candidate moves the search on by one character, so a later "data " in the same
    // text can still match.
    for (std::size_t i = low.find(kData); i != std::u32string_view::npos; i = low.find(kData, i + 1)) {
        if (i > 0 && is_word(low[i - 1])) continue;
        std::size_t h = i + kData.size();
        // The length test comes first and guards the three reads after it. Upper-case digits do
        // not count as hexadecimal here, which is why the text must arrive lower-cased.
        if (h + 3 > low.size() || !hex(low[h]) || !hex(low[h + 1]) || !hex(low[h + 2])) continue;
        // "data 52e, v1" gives "52e", while "data 52ef" is passed over because a fourth word
        // character follows.
        if (h + 3 < low.size() && is_word(low[h + 3])) continue;
        return std::string{static_cast<char>(low[h]), static_cast<char>(low[h + 1]), static_cast<char>(low[h + 2])};
    }
    return std::nullopt;
}

std::string user_filter(std::string_view attribute, std::string_view name) {
    std::string out = "(";
    out.append(escape_filter_value(attribute)).append("=").append(escape_filter_value(name)).append(")");
    return out;
}

std::vector<std::string> search_args(std::string_view uri, std::string_view bind_dn, std::string_view password_file,
                                     std::string_view base, bool starttls, std::string_view filter,
                                     std::string_view attribute) {
    // Each value is an element of its own with no shell quoting added. With -y the tool takes the
    // whole file as the password, so a trailing newline in it would count as part of the password.
    std::vector<std::string> a = {"ldapsearch", "-x", "-LLL", "-H", std::string(uri), "-D", std::string(bind_dn),
                                  "-y", std::string(password_file), "-b", std::string(base), "-s", "sub",
                                  "-l", "10", "-o", "nettimeout=5"};
    if (starttls) a.emplace_back("-ZZ");
    // The filter must precede the attribute: ldapsearch reads its first positional argument as the
    // filter and those after it as attribute names.
    a.emplace_back(filter);
    a.emplace_back(attribute);
    return a;
}

bool is_user(const Entry& entry, std::string_view name) {
    for (const std::string& value : entry.values)
        if (value == name) return true;
    return false;
}

std::vector<std::string> bind_args(std::string_view uri, std::string_view dn, std::string_view password_file,
                                   bool starttls) {
    std::vector<std::string> a = {"ldapwhoami", "-x", "-H", std::string(uri), "-D", std::string(dn),
                                  "-y", std::string(password_file), "-o", "nettimeout=5"};
    if (starttls) a.emplace_back("-ZZ");
    return a;
}

}  // namespace core::directory
