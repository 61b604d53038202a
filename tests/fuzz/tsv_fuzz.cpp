// Feeds arbitrary bytes to the tab-separated table scanner, two ways:
//
// - as a text (each byte one character, and again widened to 32-bit units): loading must not
//   crash, and both widths must give the same table;
// - as a table to write: the bytes are cut into cells (byte 0) and rows (byte 1); byte 2 and
//   the next three bytes make one character of any code point, surrogates included; a cell of
//   the single byte 3 is a missing value. The first row is the header, made of distinct names;
//   every other row gets exactly one cell per name. Dumping and loading back must give the same
//   header and rows, and a name holding TAB or LF must be refused by the dump.
#include "core/tsv/tsv.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <vector>

namespace t = core::tsv;

namespace {

t::Table load_bytes(const std::uint8_t* data, std::size_t size) {
    t::Table table;
    t::Row row;
    bool header = true;
    t::scan(
        data, size,
        [&](const t::RawCell<std::uint8_t>& c) {
            if (header) {
                table.header.emplace_back(c.data, c.data + c.size);
            } else if (t::is_null(c.data, c.size)) {
                row.push_back(std::nullopt);
            } else {
                t::Text out(c.size, U'\0');
                out.resize(t::decode(c.data, c.size, out.data()) - out.data());
                row.push_back(std::move(out));
            }
        },
        [&] {
            if (!header) table.rows.push_back(std::move(row));
            header = false;
            row.clear();
        });
    return table;
}

void as_text(const std::uint8_t* data, std::size_t size) {
    t::Text wide(data, data + size);
    if (load_bytes(data, size) != t::load(wide)) std::abort();
}

std::vector<std::vector<t::Cell>> cut(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<t::Cell>> rows(1);
    t::Text cell;
    bool null = false;
    auto end_cell = [&] {
        rows.back().push_back(null && cell.empty() ? t::Cell() : t::Cell(cell));
        cell.clear();
        null = false;
    };
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = data[i];
        if (b == 0) {
            end_cell();
        } else if (b == 1) {
            end_cell();
            rows.emplace_back();
        } else if (b == 2 && i + 3 < size) {
            char32_t c = (char32_t(data[i + 1]) << 16 | char32_t(data[i + 2]) << 8 | data[i + 3]) % 0x110000;
            cell += c;
            i += 3;
        } else if (b == 3 && cell.empty()) {
            null = true;
        } else {
            cell += char32_t(b);
        }
    }
    end_cell();
    return rows;
}

void as_table(const std::uint8_t* data, std::size_t size) {
    auto rows = cut(data, size);
    std::vector<t::Text> header;
    std::set<t::Text> seen;
    bool refused_name = false;
    for (const auto& c : rows[0]) {
        t::Text name = c.value_or(U"");
        if (!seen.insert(name).second) continue;
        refused_name |= name.find_first_of(U"\t\n") != t::Text::npos;
        header.push_back(name);
    }
    // An empty header line reads back as one empty name: not a table this format can hold.
    if (header.size() == 1 && header[0].empty()) return;
    std::vector<t::Row> body(rows.begin() + 1, rows.end());
    for (auto& row : body) row.resize(header.size());
    t::Text text;
    try {
        text = t::dump(header, body);
    } catch (const std::invalid_argument&) {
        if (!refused_name) std::abort();
        return;
    }
    if (refused_name) std::abort();
    if (t::load(text) != t::Table{header, body}) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        as_text(data + 1, size - 1);
    else
        as_table(data + 1, size - 1);
    return 0;
}
