#include "ui/table.hpp"

#include <algorithm>
#include <cstddef>

namespace zun::ui {
namespace {

std::size_t DisplayWidth(const std::string& text) {
    // Count UTF-8 code points: every byte that is not a continuation byte.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

Table& Table::Headers(std::vector<std::string> cells) {
    headers_ = std::move(cells);
    return *this;
}

Table& Table::Row(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
    return *this;
}

Table& Table::Styles(StyleFunc style) {
    style_ = std::move(style);
    return *this;
}

Table& Table::Border(Style style) {
    border_ = style;
    return *this;
}

std::string Table::Render(ColorProfile profile) const {
    std::size_t columns = headers_.size();
    for (const auto& row : rows_) columns = std::max(columns, row.size());
    if (columns == 0) return {};

    std::vector<std::size_t> widths(columns, 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    };
    measure(headers_);
    for (const auto& row : rows_) measure(row);

    auto frame = [&](std::string_view text) { return border_.Render(text, profile); };
    auto rule = [&](std::string_view left, std::string_view middle, std::string_view right) {
        std::string line(left);
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0) line += middle;
            line += Repeat("─", widths[c] + 2);
        }
        line += right;
        return frame(line);
    };
    auto cells = [&](const std::vector<std::string>& row, int index) {
        Style style = style_ ? style_(index) : Style{};
        std::string line = frame("│");
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0) line += frame("│");
            std::string text = c < row.size() ? row[c] : std::string();
            text.append(widths[c] - DisplayWidth(text), ' ');
            line += style.Render(" " + text + " ", profile);
        }
        line += frame("│");
        return line;
    };

    std::vector<std::string> lines;
    lines.push_back(rule("┌", "┬", "┐"));
    if (!headers_.empty()) {
        lines.push_back(cells(headers_, kHeaderRow));
        lines.push_back(rule("├", "┼", "┤"));
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) lines.push_back(cells(rows_[r], static_cast<int>(r)));
    lines.push_back(rule("└", "┴", "┘"));

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

Style StripedRows(int row) {
    if (row == Table::kHeaderRow) return Header;
    return row % 2 == 0 ? EvenRow : OddRow;
}

}  // namespace zun::ui
