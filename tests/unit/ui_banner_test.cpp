#include "ui/banner.hpp"

#include <gtest/gtest.h>

namespace zun::ui {
namespace {

const FigletFont& Rectangles() {
    auto font = BuiltinFont("rectangles");
    EXPECT_TRUE(font) << font.error().message();
    return **font;
}

TEST(Banner, BuiltinFontDrawsZun) {
    auto banner = Banner("ZUN");
    ASSERT_TRUE(banner) << banner.error().message();
    EXPECT_EQ(*banner,
              " _____   _____   _____  \n"
              "|__   | |  |  | |   | | \n"
              "|   __| |  |  | | | | | \n"
              "|_____| |_____| |_|___| \n"
              "                        ");
}

TEST(Banner, BuiltinFontCoversLettersDigitsAndSigns) {
    const FigletFont& font = Rectangles();
    EXPECT_EQ(font.height(), 5);
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-!:_?")) {
        const auto rows = font.RenderRows(std::string(1, c));
        ASSERT_EQ(rows.size(), 5u) << c;
        EXPECT_GT(rows[0].size(), 1u) << "glyph for '" << c << "' is empty";
        for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << "ragged glyph '" << c << "'";
    }
}

TEST(Banner, WordIsItsLettersSideBySide) {
    const FigletFont& font = Rectangles();
    const auto word = font.RenderRows("ODOO 17.0");
    ASSERT_EQ(word.size(), 5u);
    std::vector<std::string> joined(5);
    for (char c : std::string("ODOO 17.0")) {
        const auto letter = font.RenderRows(std::string(1, c));
        for (std::size_t r = 0; r < 5; ++r) joined[r] += letter[r];
    }
    EXPECT_EQ(word, joined);
    for (const auto& row : word) EXPECT_EQ(row.size(), word[0].size());
    // Lower case falls back to capitals; characters without a glyph vanish.
    EXPECT_EQ(font.RenderRows("odoo 17.0"), word);
    EXPECT_EQ(font.RenderRows("O~D|O{O 17.0"), word);
}

TEST(Banner, UnknownFontIsAnError) {
    auto banner = Banner("ZUN", "standard");
    ASSERT_FALSE(banner);
    EXPECT_EQ(banner.error().message(), "unknown banner font \"standard\"");
}

// Two-row font with '#' as hardblank, '@' and '|' as end marks and CRLF line
// ends. Without extras it holds only the first three ASCII glyphs (a font may
// stop early); with them, empty glyphs up to '~', the German letters, a
// code-tagged glyph and a negative tag.
std::string SmallFont(bool with_extras) {
    std::string text = "flf2a# 2 2 4 -1 2\r\ncomment one\r\ncomment two\r\n";
    text += "##@\r\n##@@\r\n";    // space: hardblanks become blanks
    text += "!!|\r\n!!||\r\n";    // '!': end mark '|' this time
    text += "  @\r\n\"\"@@\r\n";  // '"': trailing blanks kept inside the mark
    if (with_extras) {
        for (int code = '#'; code <= '~'; ++code) text += "@\r\n@@\r\n";
        // The seven German letters, then a tagged smiley and a negative tag.
        for (int i = 0; i < 7; ++i) text += "G" + std::to_string(i) + "@\r\n--@@\r\n";
        text += "0x263A  WHITE SMILING FACE\r\n:)@\r\n  @@\r\n";
        text += "-2 hidden\r\nxx@\r\nxx@@\r\n";
    }
    return text;
}

TEST(FigletFont, ParsesHardblanksEndmarksGermanAndTaggedGlyphs) {
    auto font = FigletFont::Parse(SmallFont(true));
    ASSERT_TRUE(font) << font.error().message();
    EXPECT_EQ(font->height(), 2);
    EXPECT_EQ(font->RenderRows(" !\""), (std::vector<std::string>{"  !!  ", "  !!\"\""}));
    EXPECT_TRUE(font->has(U'Ä'));
    EXPECT_TRUE(font->has(U'ß'));
    EXPECT_EQ(font->RenderRows("\xc3\x84"), (std::vector<std::string>{"G0", "--"}));      // Ä
    EXPECT_EQ(font->RenderRows("\xe2\x98\xba"), (std::vector<std::string>{":)", "  "}));  // U+263A
    EXPECT_FALSE(font->has(static_cast<char32_t>(-2)));
    EXPECT_EQ(font->RenderRows("#~"), (std::vector<std::string>{"", ""}));
}

TEST(FigletFont, RejectsBrokenFiles) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string truncated = SmallFont(false);
    truncated += "x@\n";  // half of the '#' glyph
    const Case cases[] = {
        {"", "not a FIGlet font: missing flf2a header"},
        {"tlf2a$ 2 2 4 -1 0\n", "not a FIGlet font: missing flf2a header"},
        {"flf2a$ two 2 4 -1 0\n", "not a FIGlet font: bad header \"flf2a$ two 2 4 -1 0\""},
        {"flf2a$ 0 0 4 -1 0\n", "not a FIGlet font: bad header \"flf2a$ 0 0 4 -1 0\""},
        {truncated, "FIGlet font ends inside the glyph of character 35"},
    };
    for (const auto& c : cases) {
        auto font = FigletFont::Parse(c.text);
        ASSERT_FALSE(font) << c.text;
        EXPECT_EQ(font.error().message(), c.error);
    }
}

}  // namespace
}  // namespace zun::ui
