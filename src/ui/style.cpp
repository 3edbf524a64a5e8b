#include "ui/style.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zun::ui {
namespace {

std::string EnvOr(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct Rgb {
    int r, g, b;
};

// The first sixteen entries of the xterm palette.
constexpr std::array<Rgb, 16> kAnsi16 = {{
    {0, 0, 0},
    {128, 0, 0},
    {0, 128, 0},
    {128, 128, 0},
    {0, 0, 128},
    {128, 0, 128},
    {0, 128, 128},
    {192, 192, 192},
    {128, 128, 128},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {0, 0, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

// Channel levels of the 6x6x6 colour cube (entries 16-231).
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

int DistanceSquared(Rgb a, Rgb b) {
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

int NearestCubeLevel(int channel) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
        if (std::abs(kCubeLevels[i] - channel) < std::abs(kCubeLevels[best] - channel)) best = i;
    }
    return best;
}

Rgb Ansi256ToRgb(int index) {
    if (index < 16) return kAnsi16[static_cast<std::size_t>(index)];
    if (index < 232) {
        int i = index - 16;
        return {kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]};
    }
    int level = 8 + 10 * (index - 232);
    return {level, level, level};
}

// SGR foreground code of a 16-colour palette index: 30-37 and 90-97.
std::string Ansi16Code(int index) { return std::to_string(index < 8 ? 30 + index : 90 + index - 8); }

}  // namespace

TermFacts TermFactsFor(int fd) {
    TermFacts facts;
    facts.is_terminal = isatty(fd) == 1;
    facts.term = EnvOr("TERM");
    facts.colorterm = EnvOr("COLORTERM");
    facts.no_color = !EnvOr("NO_COLOR").empty();
    return facts;
}

ColorProfile DetectProfile(const TermFacts& facts) {
    if (!facts.is_terminal || facts.no_color) return ColorProfile::None;
    if (facts.term.empty() || facts.term == "dumb") return ColorProfile::None;
    if (facts.colorterm == "truecolor" || facts.colorterm == "24bit") return ColorProfile::TrueColor;
    if (facts.term.find("256color") != std::string::npos) return ColorProfile::Ansi256;
    return ColorProfile::Ansi16;
}

std::uint8_t NearestAnsi256(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Rgb want{r, g, b};
    const int cr = NearestCubeLevel(r), cg = NearestCubeLevel(g), cb = NearestCubeLevel(b);
    const int cube_index = 16 + 36 * cr + 6 * cg + cb;

    // Grey ramp 232-255 holds levels 8, 18, ..., 238.
    const int average = (r + g + b) / 3;
    int grey = (average - 8 + 5) / 10;
    grey = grey < 0 ? 0 : (grey > 23 ? 23 : grey);
    const int grey_index = 232 + grey;

    const bool cube_wins =
        DistanceSquared(want, Ansi256ToRgb(cube_index)) <= DistanceSquared(want, Ansi256ToRgb(grey_index));
    return static_cast<std::uint8_t>(cube_wins ? cube_index : grey_index);
}

std::uint8_t NearestAnsi16(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Rgb want{r, g, b};
    int best = 0;
    int best_distance = std::numeric_limits<int>::max();
    for (int i = 0; i < 16; ++i) {
        int distance = DistanceSquared(want, kAnsi16[static_cast<std::size_t>(i)]);
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return static_cast<std::uint8_t>(best);
}

std::string Color::ForegroundCode(ColorProfile profile) const {
    if (kind_ == Kind::None || profile == ColorProfile::None) return {};
    if (kind_ == Kind::Indexed) {
        if (profile == ColorProfile::Ansi16) {
            Rgb rgb = Ansi256ToRgb(r_);
            return Ansi16Code(NearestAnsi16(static_cast<std::uint8_t>(rgb.r), static_cast<std::uint8_t>(rgb.g),
                                            static_cast<std::uint8_t>(rgb.b)));
        }
        return fmt::format("38;5;{}", r_);
    }
    switch (profile) {
        case ColorProfile::TrueColor: return fmt::format("38;2;{};{};{}", r_, g_, b_);
        case ColorProfile::Ansi256: return fmt::format("38;5;{}", NearestAnsi256(r_, g_, b_));
        default: return Ansi16Code(NearestAnsi16(r_, g_, b_));
    }
}

std::string Style::Render(std::string_view text, ColorProfile profile) const {
    if (profile == ColorProfile::None) return std::string(text);
    std::string codes = bold ? "1" : "";
    std::string colour = foreground.ForegroundCode(profile);
    if (!colour.empty()) codes += codes.empty() ? colour : ";" + colour;
    if (codes.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

void Style::Println(std::string_view text) const {
    std::string line = Render(text, STDERR_FILENO);
    line += '\n';
    std::fflush(stdout);  // keep the order of interleaved data and status lines
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zun::ui
