/*
 * Pins the table renderer's exact output: uncoloured text is compared whole, while 256-colour
 * output is split into lines to check styling per cell. Both paths share one three-row fixture.
 */
#include "ui/table.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "ui/terminal.hpp"

namespace zun::ui {
namespace {

// The é is two bytes in UTF-8 but one column wide, so that row exposes padding based on byte
// length; the empty cell must still fill its column.
Table PsTable() {
    Table table;
    table.Headers({"NAME", "STATE", "IPV4"})
        .Row({"shop", "RUNNING", "10.20.0.15"})
        .Row({"démo", "STOPPED", ""})
        .Row({"crm", "RUNNING", "10.20.0.7"})
        .Styles(StripedRows)
        .Border(Style{Color::Ansi256(99)});
    return table;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Table, PlainLayout) {
    EXPECT_EQ(PsTable().Render(ColorProfile::None),
              "┌──────┬─────────┬────────────┐\n"
              "│ NAME │ STATE   │ IPV4       │\n"
              "├──────┼─────────┼────────────┤\n"
              "│ shop │ RUNNING │ 10.20.0.15 │\n"
              "│ démo │ STOPPED │            │\n"
              "│ crm  │ RUNNING │ 10.20.0.7  │\n"
              "└──────┴─────────┴────────────┘");
}

// Without rows, header text alone sets the widths, and the separator is still drawn.
TEST(Table, HeaderOnly) {
    Table table;
    table.Headers({"NAME", "STATE", "IPV4"});
    EXPECT_EQ(table.Render(ColorProfile::None),
              "┌──────┬───────┬──────┐\n"
              "│ NAME │ STATE │ IPV4 │\n"
              "├──────┼───────┼──────┤\n"
              "└──────┴───────┴──────┘");
}

TEST(Table, RowStylesAndFrameColour) {
    const auto profile = ColorProfile::Ansi256;
    const std::string frame = "\x1b[38;5;99m│\x1b[0m";
    const auto lines = Lines(PsTable().Render(profile));
    // Three rules, one header and three rows; ASSERT stops the test before the indexing below
    // could run out of range.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("\x1b[38;5;99m┌", 0), 0u);
    EXPECT_EQ(lines[1], frame + Header.Render(" NAME ", profile) + frame + Header.Render(" STATE   ", profile) + frame +
                            Header.Render(" IPV4       ", profile) + frame);
    // Striping counts body rows from 0, and the padding spaces sit inside the styled text.
    EXPECT_EQ(lines[3], frame + EvenRow.Render(" shop ", profile) + frame + EvenRow.Render(" RUNNING ", profile) +
                            frame + EvenRow.Render(" 10.20.0.15 ", profile) + frame);
    EXPECT_NE(lines[4].find(OddRow.Render(" démo ", profile)), std::string::npos);
    EXPECT_NE(lines[5].find(EvenRow.Render(" crm  ", profile)), std::string::npos);
    // Escape sequences must add no width: text 4+7+10, padding 6 and bars 4 make 31.
    for (const auto& line : lines) EXPECT_EQ(term::VisibleWidth(line), 31u) << line;
}

}  // namespace
}  // namespace zun::ui
