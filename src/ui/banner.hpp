#pragma once

// FIGlet fonts (the .flf format) and ASCII-art banners drawn with them.
// One font is built in: "rectangles", letters drawn with box outlines.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::ui {

class FigletFont {
public:
    // Parses a font file: header "flf2a<hardblank> height baseline maxlen
    // oldlayout commentlines ...", comment lines, the glyphs of ASCII 32-126
    // in order, the seven optional German glyphs and any code-tagged glyphs.
    static Result<FigletFont> Parse(std::string_view text);

    int height() const { return height_; }
    bool has(char32_t code) const { return glyphs_.count(code) != 0; }

    // The rows of `text` drawn in this font, glyphs set side by side at
    // full width, hardblanks shown as blanks. Every row has the same width.
    // A lower-case letter the font lacks is drawn as its capital; other
    // characters the font lacks are left out.
    std::vector<std::string> RenderRows(std::string_view text) const;
    // RenderRows joined with '\n', no final newline.
    std::string Render(std::string_view text) const;

private:
    int height_ = 0;
    std::map<char32_t, std::vector<std::string>> glyphs_;
};

// The built-in font by name ("rectangles"); error for any other name.
Result<const FigletFont*> BuiltinFont(std::string_view name);

// Shortcut: `text` drawn in the built-in font `font`.
Result<std::string> Banner(std::string_view text, std::string_view font = "rectangles");

// ANSI codes for callers that colour banners and screens themselves
// regardless of the terminal.
namespace ansi {
inline constexpr std::string_view Magenta = "\x1b[35m";
inline constexpr std::string_view BrightRed = "\x1b[91m";
inline constexpr std::string_view Default = "\x1b[0m";
}  // namespace ansi

}  // namespace zun::ui
