#pragma once

// A table drawn with single-line box characters: outer frame, a rule under
// the header, rules between columns, none between data rows.

#include <functional>
#include <string>
#include <vector>

#include "ui/style.hpp"

namespace zun::ui {

class Table {
public:
    // Row number passed to the style function for the header row.
    static constexpr int kHeaderRow = -1;
    using StyleFunc = std::function<Style(int row)>;

    Table& Headers(std::vector<std::string> cells);
    Table& Row(std::vector<std::string> cells);
    // Style of the cells of a row: kHeaderRow or the data row index from 0.
    // Without one, cells are plain.
    Table& Styles(StyleFunc style);
    // Style of the frame characters. Without one, the frame is plain.
    Table& Border(Style style);

    // The table, lines separated by '\n', without a final newline. Cells are
    // padded by one blank on each side; widths count UTF-8 code points.
    std::string Render(ColorProfile profile) const;
    std::string Render(int fd) const { return Render(DetectProfile(fd)); }

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
    StyleFunc style_;
    Style border_;
};

// Header row in Header, data rows alternating EvenRow / OddRow from row 0.
Style StripedRows(int row);

}  // namespace zun::ui
