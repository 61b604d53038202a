/*
 * Converts whole tables between memory and tab-separated text, using the header's templates for
 * escaping and scanning. Column names bypass the escaping in both directions, so writing refuses
 * those that would break the layout.
 */
#include "core/tsv/tsv.hpp"

#include <stdexcept>

namespace core::tsv {

Text encode_cell(std::u32string_view value) {
    Text out(encoded_size(value.data(), value.size()), U'\0');
    encode(value.data(), value.size(), out.data());
    return out;
}

Cell decode_cell(std::u32string_view cell) {
    if (is_null(cell.data(), cell.size())) return std::nullopt;
    Text out(cell.size(), U'\0');
    // Decoding never lengthens a cell, so its raw size is enough room and the surplus is cut off:
    // the four characters `a\tb` shrink to three.
    out.resize(decode(cell.data(), cell.size(), out.data()) - out.data());
    return out;
}

Text dump(const std::vector<Text>& header, const std::vector<Row>& rows) {
    Text out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i].find_first_of(U"\t\n") != Text::npos)
            throw std::invalid_argument("a column name cannot hold a tab or a line feed");
        if (i) out += kTab;
        out += header[i];
    }
    for (const Row& row : rows) {
        out += kLf;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += kTab;
            // A real value of backslash and N is written as `\\N`, so it cannot be mistaken for
            // this marker.
            out += row[i] ? encode_cell(*row[i]) : Text(U"\\N");
        }
    }
    out += kLf;
    return out;
}

Table load(std::u32string_view text) {
    Table table;
    Row row;
    bool in_header = true;
    scan(
        text.data(), text.size(),
        [&](const RawCell<char32_t>& c) {
            if (in_header)
                table.header.emplace_back(c.data, c.size);
            else
                row.push_back(decode_cell({c.data, c.size}));
        },
        [&] {
            if (in_header)
                in_header = false;
            else
                table.rows.push_back(std::move(row));
            // Moving from row leaves its contents unspecified; clearing makes it empty for the
            // next line.
            row.clear();
        });
    return table;
}

}  // namespace core::tsv
