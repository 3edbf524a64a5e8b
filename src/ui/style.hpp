#pragma once

// Text styles for status lines and tables. A style is a foreground colour
// and a bold flag; rendering degrades the colour to what the terminal behind
// a stream can show and drops all codes when it can show none.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

namespace zun::ui {

// What a terminal can display, from least to most.
enum class ColorProfile { None, Ansi16, Ansi256, TrueColor };

// The facts the profile is decided from; split out so the decision can be
// tested without a terminal.
struct TermFacts {
    bool is_terminal = false;
    std::string term;       // $TERM
    std::string colorterm;  // $COLORTERM
    bool no_color = false;  // $NO_COLOR set to a non-empty value
};

// Facts for `fd` from isatty() and the environment.
TermFacts TermFactsFor(int fd);

// None when not a terminal, TERM is empty or "dumb", or NO_COLOR is set;
// TrueColor for COLORTERM=truecolor/24bit; Ansi256 when TERM contains
// "256color"; Ansi16 otherwise.
ColorProfile DetectProfile(const TermFacts& facts);
inline ColorProfile DetectProfile(int fd) { return DetectProfile(TermFactsFor(fd)); }

// A foreground colour: an RGB value or an index into the 256-colour palette.
class Color {
public:
    constexpr Color() = default;

    // "#RRGGBB"; anything else is a compile-time error in constant
    // expressions and the default (no colour) at run time.
    static constexpr Color Hex(std::string_view hex) {
        Color color;
        if (hex.size() != 7 || hex[0] != '#') return color;
        std::uint8_t rgb[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            int high = HexDigit(hex[static_cast<std::size_t>(1 + 2 * i)]);
            int low = HexDigit(hex[static_cast<std::size_t>(2 + 2 * i)]);
            if (high < 0 || low < 0) return Color();
            rgb[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
        color.kind_ = Kind::Rgb;
        color.r_ = rgb[0];
        color.g_ = rgb[1];
        color.b_ = rgb[2];
        return color;
    }
    static constexpr Color Ansi256(std::uint8_t index) {
        Color color;
        color.kind_ = Kind::Indexed;
        color.r_ = index;
        return color;
    }

    constexpr bool empty() const { return kind_ == Kind::None; }

    // The SGR parameters selecting this colour as foreground in `profile`
    // ("38;2;238;238;238", "38;5;255", "97"), empty for no colour.
    std::string ForegroundCode(ColorProfile profile) const;

private:
    enum class Kind { None, Rgb, Indexed };
    static constexpr int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    Kind kind_ = Kind::None;
    std::uint8_t r_ = 0, g_ = 0, b_ = 0;  // Indexed keeps its index in r_
};

// Nearest palette entries (exposed for tests and for callers mixing their
// own escape codes).
std::uint8_t NearestAnsi256(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint8_t NearestAnsi16(std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct Style {
    Color foreground;
    bool bold = false;

    // `text` wrapped in the escape codes for `profile`; plain text for None.
    std::string Render(std::string_view text, ColorProfile profile) const;
    // `text` rendered for whatever terminal is behind `fd`.
    std::string Render(std::string_view text, int fd = STDERR_FILENO) const { return Render(text, DetectProfile(fd)); }

    // Writes the styled text and a newline to standard error.
    void Println(std::string_view text) const;
    // Println of a fmt-formatted text: ui::Warning.PrintFormatted("prompt failed: {}", err).
    template <class... Args>
    void PrintFormatted(fmt::format_string<Args...> format, Args&&... args) const {
        Println(fmt::format(format, std::forward<Args>(args)...));
    }
};

// The shared styles of every status line.
inline constexpr Style Header{Color::Hex("#EEEEEE"), true};
inline constexpr Style EvenRow{Color::Hex("#777777"), false};
inline constexpr Style OddRow{Color::Hex("#AAAAAA"), false};
inline constexpr Style Step{Color::Hex("#EEEEEE"), true};
inline constexpr Style SubStep{Color::Hex("#228822"), true};
inline constexpr Style Success{Color::Hex("#228822"), false};
inline constexpr Style Info{Color::Hex("#EEEEEE"), false};
inline constexpr Style Warning{Color::Hex("#FF8800"), true};
// Inside namespace zun::ui this name hides zun::Error; ui code spells the
// error type zun::Error.
inline constexpr Style Error{Color::Hex("#EE0000"), true};

}  // namespace zun::ui
