/*
 * Builds the texts of an audit export in independent steps that share no state. guard() makes cell
 * text harmless to a spreadsheet, and csv_line() passes its fields through csv_field() for quoting
 * but does not guard them, so guarding has to come first. detail_text() and strip() work on plain
 * text and leave guarding and quoting to others.
 */
#include "core/audit/audit.hpp"

namespace core::audit {

std::string guard(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    if (needs_guard(text)) out.push_back('\'');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // The last character has no successor to protect. For example, "a;=b" becomes "a;'=b",
        // while "a;b" stays as it is.
        if (i + 1 < text.size() && is_split_char(static_cast<unsigned char>(text[i]))) {
            char next = text[i + 1];
            if (next == '"' || is_guard_char(static_cast<unsigned char>(next))) out.push_back('\'');
        }
    }
    return out;
}

std::string csv_field(std::string_view field) {
    bool quote = field.find_first_of(std::string_view{",\"\r\n"}) != std::string_view::npos;
    if (!quote) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string csv_line(std::span<const std::string> fields) {
    std::string out;
    // csv_field() would return nothing here and leave a blank line. A record of no fields takes
    // the other branch and gives just CR LF.
    if (fields.size() == 1 && fields.front().empty()) {
        out = "\"\"";
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out.push_back(',');
            out += csv_field(fields[i]);
        }
    }
    out += "\r\n";
    return out;
}

std::string detail_text(std::span<const ChangeText> rows) {
    std::string out;
    bool first = true;
    for (const ChangeText& row : rows) {
        if (!first) out += "; ";
        first = false;
        out += row.label;
        out += ": ";
        if (!row.old_empty) {
            out += row.old_text;
            out += " -> ";
        }
        out += row.new_text;
    }
    return out;
}

std::string_view strip(std::string_view text) {
    constexpr std::string_view ws{" \t\n\v\f\r"};
    std::size_t begin = text.find_first_not_of(ws);
    // Text of white space alone ends here, before substr() could throw on npos.
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(ws);
    return text.substr(begin, end - begin + 1);
}

}  // namespace core::audit
