#include "ui/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "ui/style.hpp"
#include "ui/terminal.hpp"

namespace zun::ui {

const zun::Error ErrUserAborted = zun::Error::sentinel("user aborted");
const zun::Error ErrNotTerminal = zun::Error::sentinel("cannot show a form: standard input is not a terminal");

Select SelectValues(std::string title, std::string* target, const std::vector<std::string>& values) {
    std::vector<Option<std::string>> options;
    options.reserve(values.size());
    for (const auto& value : values) options.push_back({value, value});
    return SelectOf(std::move(title), target, std::move(options));
}

namespace {

using term::Key;
using term::KeyType;

// Look of the form. The accent is the violet of the table frames.
constexpr Style kTitle{Color::Hex("#EEEEEE"), true};
constexpr Style kAccent{Color::Ansi256(99), true};
constexpr Style kDim{Color::Ansi256(243), false};
constexpr std::size_t kVisibleOptions = 8;

// What a key asks of the form after the field has seen it.
enum class Move { Stay, Next, Prev };

// The lines one field draws, and where the text cursor belongs in them.
struct Drawing {
    std::vector<std::string> lines;
    std::optional<std::pair<std::size_t, std::size_t>> cursor;  // (line, column)
};

class FieldView {
public:
    virtual ~FieldView() = default;
    virtual Move Handle(const Key& key) = 0;
    virtual Drawing Draw(bool focused, ColorProfile profile) const = 0;
    // Runs the field's check; the message stays visible until the next edit.
    virtual bool Validate() { return true; }
    virtual void Commit() = 0;
};

std::size_t CodePoints(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

class InputView final : public FieldView {
public:
    explicit InputView(Input spec) : spec_(std::move(spec)) {
        if (spec_.value != nullptr) text_ = *spec_.value;
        cursor_ = text_.size();
    }

    Move Handle(const Key& key) override {
        switch (key.type) {
            case KeyType::Char:
                text_.insert(cursor_, key.text);
                cursor_ += key.text.size();
                break;
            case KeyType::Backspace:
                if (cursor_ > 0) {
                    std::size_t start = PreviousBoundary(cursor_);
                    text_.erase(start, cursor_ - start);
                    cursor_ = start;
                }
                break;
            case KeyType::Delete:
                if (cursor_ < text_.size()) text_.erase(cursor_, NextBoundary(cursor_) - cursor_);
                break;
            case KeyType::Left:
                if (cursor_ > 0) cursor_ = PreviousBoundary(cursor_);
                return Move::Stay;
            case KeyType::Right:
                if (cursor_ < text_.size()) cursor_ = NextBoundary(cursor_);
                return Move::Stay;
            case KeyType::Home:
            case KeyType::CtrlA: cursor_ = 0; return Move::Stay;
            case KeyType::End:
            case KeyType::CtrlE: cursor_ = text_.size(); return Move::Stay;
            case KeyType::CtrlU:
                text_.erase(0, cursor_);
                cursor_ = 0;
                break;
            case KeyType::CtrlK: text_.erase(cursor_); break;
            case KeyType::Up: return Move::Prev;
            case KeyType::Down: return Move::Next;
            default: return Move::Stay;
        }
        error_.reset();  // the text changed: an old complaint no longer applies
        return Move::Stay;
    }

    Drawing Draw(bool focused, ColorProfile profile) const override {
        Drawing drawing;
        drawing.lines.push_back(kTitle.Render(spec_.title, profile));
        std::string shown = spec_.masked ? std::string(CodePoints(text_), '*') : text_;
        std::string line = kAccent.Render(spec_.prompt, profile);
        if (text_.empty() && !spec_.placeholder.empty()) {
            line += kDim.Render(spec_.placeholder, profile);
        } else {
            line += shown;
        }
        drawing.lines.push_back(line);
        if (focused) {
            drawing.cursor = {1, CodePoints(spec_.prompt) + CodePoints(std::string_view(text_).substr(0, cursor_))};
        }
        if (error_) drawing.lines.push_back(Error.Render("* " + *error_, profile));
        return drawing;
    }

    bool Validate() override {
        if (spec_.validate) error_ = spec_.validate(text_);
        return !error_.has_value();
    }

    void Commit() override {
        if (spec_.value != nullptr) *spec_.value = text_;
    }

private:
    std::size_t PreviousBoundary(std::size_t at) const {
        do --at;
        while (at > 0 && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80);
        return at;
    }
    std::size_t NextBoundary(std::size_t at) const {
        do ++at;
        while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80);
        return at;
    }

    Input spec_;
    std::string text_;
    std::size_t cursor_ = 0;  // byte offset, always on a code point boundary
    std::optional<std::string> error_;
};

class SelectView final : public FieldView {
public:
    explicit SelectView(Select spec) : spec_(std::move(spec)) {
        if (spec_.selected >= spec_.labels.size()) spec_.selected = 0;
    }

    Move Handle(const Key& key) override {
        const std::size_t count = spec_.labels.size();
        std::size_t& at = spec_.selected;
        bool up = key.type == KeyType::Up || (key.type == KeyType::Char && key.text == "k");
        bool down = key.type == KeyType::Down || (key.type == KeyType::Char && key.text == "j");
        if (up && at > 0) --at;
        if (down && at + 1 < count) ++at;
        if (key.type == KeyType::Home || (key.type == KeyType::Char && key.text == "g")) at = 0;
        if ((key.type == KeyType::End || (key.type == KeyType::Char && key.text == "G")) && count > 0) at = count - 1;
        return Move::Stay;
    }

    Drawing Draw(bool focused, ColorProfile profile) const override {
        Drawing drawing;
        drawing.lines.push_back(kTitle.Render(spec_.title, profile));
        if (spec_.labels.empty()) {
            drawing.lines.push_back(kDim.Render("  (no options)", profile));
            return drawing;
        }
        if (!focused) {
            drawing.lines.push_back("  " + spec_.labels[spec_.selected]);
            return drawing;
        }
        // A window of options that keeps the cursor in view.
        const std::size_t count = spec_.labels.size();
        std::size_t first = 0;
        if (count > kVisibleOptions && spec_.selected >= kVisibleOptions / 2) {
            first = std::min(spec_.selected - kVisibleOptions / 2, count - kVisibleOptions);
        }
        const std::size_t last = std::min(count, first + kVisibleOptions);
        if (first > 0) drawing.lines.push_back(kDim.Render("  ↑", profile));
        for (std::size_t i = first; i < last; ++i) {
            if (i == spec_.selected) {
                drawing.lines.push_back(kAccent.Render("> " + spec_.labels[i], profile));
            } else {
                drawing.lines.push_back("  " + spec_.labels[i]);
            }
        }
        if (last < count) drawing.lines.push_back(kDim.Render("  ↓", profile));
        return drawing;
    }

    void Commit() override {
        if (spec_.store && !spec_.labels.empty()) spec_.store(spec_.selected);
    }

private:
    Select spec_;
};

class ConfirmView final : public FieldView {
public:
    explicit ConfirmView(Confirm spec) : spec_(std::move(spec)) {
        if (spec_.value != nullptr) yes_ = *spec_.value;
    }

    Move Handle(const Key& key) override {
        const std::string_view text = key.type == KeyType::Char ? std::string_view(key.text) : "";
        if (key.type == KeyType::Left || text == "h" || text == "y" || text == "Y") yes_ = true;
        if (key.type == KeyType::Right || text == "l" || text == "n" || text == "N") yes_ = false;
        if (key.type == KeyType::Up) return Move::Prev;
        if (key.type == KeyType::Down) return Move::Next;
        return Move::Stay;
    }

    Drawing Draw(bool /*focused*/, ColorProfile profile) const override {
        Drawing drawing;
        drawing.lines.push_back(kTitle.Render(spec_.title, profile));
        drawing.lines.push_back(Button(spec_.affirmative, yes_, profile) + "  " +
                                Button(spec_.negative, !yes_, profile));
        return drawing;
    }

    void Commit() override {
        if (spec_.value != nullptr) *spec_.value = yes_;
    }

private:
    static std::string Button(const std::string& label, bool chosen, ColorProfile profile) {
        return chosen ? kAccent.Render("[ " + label + " ]", profile) : "  " + label + "  ";
    }

    Confirm spec_;
    bool yes_ = false;
};

std::unique_ptr<FieldView> MakeView(Field field) {
    struct Maker {
        std::unique_ptr<FieldView> operator()(Input& spec) { return std::make_unique<InputView>(std::move(spec)); }
        std::unique_ptr<FieldView> operator()(Select& spec) { return std::make_unique<SelectView>(std::move(spec)); }
        std::unique_ptr<FieldView> operator()(Confirm& spec) { return std::make_unique<ConfirmView>(std::move(spec)); }
    };
    return std::visit(Maker{}, field);
}

// Owns the form's output descriptor when it had to open /dev/tty.
class Output {
public:
    explicit Output(int requested) {
        if (requested >= 0) {
            fd_ = requested;
        } else if (isatty(STDERR_FILENO) == 1) {
            fd_ = STDERR_FILENO;
        } else {
            owned_ = open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
            fd_ = owned_ >= 0 ? owned_ : STDERR_FILENO;
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        if (owned_ >= 0) close(owned_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = STDERR_FILENO;
    int owned_ = -1;
};

class FormRunner {
public:
    FormRunner(std::vector<std::unique_ptr<FieldView>> fields, int in_fd, int out_fd)
        : fields_(std::move(fields)), keys_(in_fd), screen_(out_fd), profile_(DetectProfile(out_fd)) {}

    Status Run() {
        while (true) {
            if (auto drawn = Draw(); !drawn) return drawn;
            auto key = keys_.Next();
            if (!key) return End(fail(key.error()));
            switch (key->type) {
                case KeyType::Redraw: screen_.Forget(); break;
                case KeyType::CtrlC: return End(fail(ErrUserAborted));
                case KeyType::Enter:
                case KeyType::Tab:
                    if (focus_ + 1 == fields_.size()) {
                        if (Submit()) return End({});
                    } else {
                        Forward();
                    }
                    break;
                case KeyType::BackTab: Back(); break;
                default:
                    switch (fields_[focus_]->Handle(*key)) {
                        case Move::Next:
                            if (focus_ + 1 < fields_.size()) Forward();
                            break;
                        case Move::Prev: Back(); break;
                        case Move::Stay: break;
                    }
            }
        }
    }

private:
    void Forward() {
        if (fields_[focus_]->Validate()) ++focus_;
    }
    void Back() {
        if (focus_ > 0) --focus_;
    }

    // Checks every field; on a refusal the first refused field gets focus.
    bool Submit() {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!fields_[i]->Validate()) {
                focus_ = i;
                return false;
            }
        }
        for (auto& field : fields_) field->Commit();
        done_ = true;
        return true;
    }

    Status Draw() {
        std::vector<std::string> lines;
        std::optional<std::pair<std::size_t, std::size_t>> cursor;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const bool focused = !done_ && i == focus_;
            if (i > 0) lines.emplace_back();  // a blank line between fields
            Drawing drawing = fields_[i]->Draw(focused, profile_);
            if (drawing.cursor) {
                // The bar in front of every line shifts the cursor by two columns.
                cursor = {lines.size() + drawing.cursor->first, drawing.cursor->second + 2};
            }
            for (auto& line : drawing.lines) {
                lines.push_back((focused ? kAccent.Render("┃", profile_) + " " : "  ") + line);
            }
        }
        return screen_.Draw(lines, cursor);
    }

    // Leaves the final picture on the screen and the cursor below it.
    Status End(Status outcome) {
        const bool was_done = done_;
        done_ = true;  // draw without focus
        Status drawn = Draw();
        done_ = was_done;
        Status finished = screen_.Finish();
        if (!outcome) return outcome;
        if (!drawn) return drawn;
        return finished;
    }

    std::vector<std::unique_ptr<FieldView>> fields_;
    std::size_t focus_ = 0;
    bool done_ = false;
    term::KeyReader keys_;
    term::Screen screen_;
    ColorProfile profile_;
};

}  // namespace

Status RunForm(std::vector<Field> fields, TerminalIO io) {
    if (isatty(io.in) != 1) return fail(ErrNotTerminal);
    if (fields.empty()) return {};

    Output output(io.out);
    auto raw = term::RawMode::Enter(io.in, output.fd());
    if (!raw) return fail(raw.error());

    std::vector<std::unique_ptr<FieldView>> views;
    views.reserve(fields.size());
    for (auto& field : fields) views.push_back(MakeView(std::move(field)));
    return FormRunner(std::move(views), io.in, output.fd()).Run();
}

}  // namespace zun::ui
