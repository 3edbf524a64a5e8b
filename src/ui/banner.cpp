#include "ui/banner.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace zun::ui {

namespace fonts {
extern const std::string_view kRectangles;  // generated from fonts/rectangles.flf
}

namespace {

// German letters that follow ASCII 126 in a font file, in file order.
constexpr char32_t kGermanCodes[] = {196, 214, 220, 228, 246, 252, 223};

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A glyph row without trailing blanks and its run of end marks.
std::string StripEndmarks(std::string row) {
    while (!row.empty() && (row.back() == ' ' || row.back() == '\t')) row.pop_back();
    if (row.empty()) return row;
    const char endmark = row.back();
    while (!row.empty() && row.back() == endmark) row.pop_back();
    return row;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> codes;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        codes.push_back(code);
        i += length;
    }
    return codes;
}

std::size_t CodePoints(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

Result<FigletFont> FigletFont::Parse(std::string_view text) {
    const std::vector<std::string> lines = SplitLines(text);
    if (lines.empty() || lines[0].rfind("flf2a", 0) != 0 || lines[0].size() < 6) {
        return fail(errorf("not a FIGlet font: missing flf2a header"));
    }
    const char hardblank = lines[0][5];
    std::istringstream header(lines[0].substr(6));
    int height = 0, baseline = 0, max_length = 0, old_layout = 0, comment_lines = 0;
    if (!(header >> height >> baseline >> max_length >> old_layout >> comment_lines) || height <= 0 ||
        comment_lines < 0) {
        return fail(errorf("not a FIGlet font: bad header {:?}", lines[0]));
    }

    FigletFont font;
    font.height_ = height;
    std::size_t next = 1 + static_cast<std::size_t>(comment_lines);
    const auto rows = static_cast<std::size_t>(height);

    auto read_glyph = [&](char32_t code) -> Status {
        if (next + rows > lines.size()) {
            return fail(errorf("FIGlet font ends inside the glyph of character {}", static_cast<unsigned>(code)));
        }
        std::vector<std::string> glyph;
        for (std::size_t r = 0; r < rows; ++r) {
            std::string row = StripEndmarks(lines[next + r]);
            for (char& c : row) {
                if (c == hardblank) c = ' ';
            }
            glyph.push_back(std::move(row));
        }
        next += rows;
        std::size_t width = 0;
        for (const auto& row : glyph) width = std::max(width, CodePoints(row));
        for (auto& row : glyph) row.append(width - CodePoints(row), ' ');
        font.glyphs_[code] = std::move(glyph);
        return {};
    };

    // ASCII 32-126 and the German letters are stored in a fixed order and may
    // stop early; code-tagged glyphs follow with their code on a line of their own.
    for (char32_t code = 32; code <= 126 && next < lines.size(); ++code) {
        if (auto read = read_glyph(code); !read) return fail(read.error());
    }
    for (char32_t code : kGermanCodes) {
        if (next >= lines.size()) break;
        if (auto read = read_glyph(code); !read) return fail(read.error());
    }
    while (next < lines.size()) {
        const std::string& tag = lines[next];
        char* end = nullptr;
        const long code = std::strtol(tag.c_str(), &end, 0);
        if (end == tag.c_str()) {
            if (StripEndmarks(tag).empty()) break;  // trailing blank lines
            return fail(errorf("FIGlet font: bad code tag {:?}", tag));
        }
        ++next;
        if (auto read = read_glyph(static_cast<char32_t>(code)); !read) return fail(read.error());
        if (code < 0) font.glyphs_.erase(static_cast<char32_t>(code));  // negative codes are not characters
    }
    return font;
}

std::vector<std::string> FigletFont::RenderRows(std::string_view text) const {
    std::vector<std::string> rows(static_cast<std::size_t>(height_));
    for (char32_t code : DecodeUtf8(text)) {
        auto glyph = glyphs_.find(code);
        if (glyph == glyphs_.end() && code >= 'a' && code <= 'z') glyph = glyphs_.find(code - 'a' + 'A');
        if (glyph == glyphs_.end()) continue;
        for (std::size_t r = 0; r < rows.size(); ++r) rows[r] += glyph->second[r];
    }
    return rows;
}

std::string FigletFont::Render(std::string_view text) const {
    std::string out;
    for (const auto& row : RenderRows(text)) {
        if (!out.empty()) out += '\n';
        out += row;
    }
    return out;
}

Result<const FigletFont*> BuiltinFont(std::string_view name) {
    if (name != "rectangles") return fail(errorf("unknown banner font {:?}", name));
    static const Result<FigletFont> rectangles = FigletFont::Parse(fonts::kRectangles);
    if (!rectangles) return fail(wrap(rectangles.error(), "built-in font {}: {}", name, rectangles.error()));
    return &*rectangles;
}

Result<std::string> Banner(std::string_view text, std::string_view font) {
    auto found = BuiltinFont(font);
    if (!found) return fail(found.error());
    return (*found)->Render(text);
}

}  // namespace zun::ui
