#pragma once

// Inline terminal forms: one page of fields shown together below the cursor
// and redrawn in place. Answers are written into the caller's variables only
// when the whole form is submitted.
//
//   std::string name;
//   std::string edition = "enterprise";
//   bool create = false;
//   Status st = ui::RunForm({
//       ui::Input{.title = "Project Name", .value = &name},
//       ui::SelectOf("Odoo Edition", &edition,
//                    {{"Enterprise", "enterprise"}, {"Community", "community"}}),
//       ui::Confirm{.title = "Create Project?", .value = &create},
//   });
//
// Keys: tab / enter go to the next field and submit on the last one; down
// and up also move between text fields and confirmations; shift-tab goes back; in a select up/down (or k/j) move the
// cursor and tab / enter accept; in a confirmation left/right/h/l toggle and
// y/n choose; Ctrl-C aborts with ErrUserAborted. Text inputs edit with
// left/right, home/end (Ctrl-A/Ctrl-E), backspace, delete and Ctrl-U.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zun::ui {

// Returned (possibly wrapped) when the user presses Ctrl-C: "user aborted".
extern const zun::Error ErrUserAborted;
// Returned at once when the input is no terminal:
// "cannot show a form: standard input is not a terminal".
extern const zun::Error ErrNotTerminal;

// Returns an error message to show under the field, or nothing when valid.
using Validator = std::function<std::optional<std::string>(const std::string& value)>;

// A line of text. The field starts with *value (pre-filled) and writes the
// answer back on submit.
struct Input {
    std::string title{};
    std::string* value = nullptr;
    std::string prompt = "> ";
    std::string placeholder{};  // shown dimmed while the field is empty
    bool masked = false;        // echo '*' per character
    Validator validate{};       // checked when leaving the field and on submit
};

// A yes/no question. Starts on *value and writes the answer back on submit.
struct Confirm {
    std::string title{};
    bool* value = nullptr;
    std::string affirmative = "Yes";
    std::string negative = "No";
};

// A single choice among labelled options. Built with SelectOf for typed
// values; `store` receives the index of the chosen option on submit.
struct Select {
    std::string title{};
    std::vector<std::string> labels{};
    std::size_t selected = 0;
    std::function<void(std::size_t index)> store{};
};

template <class T>
struct Option {
    std::string label;
    T value;
};

// A Select over typed options bound to *target; the option equal to *target
// is preselected (else the first). With no options nothing is written.
template <class T>
Select SelectOf(std::string title, T* target, std::vector<Option<T>> options) {
    Select select;
    select.title = std::move(title);
    for (std::size_t i = 0; i < options.size(); ++i) {
        select.labels.push_back(options[i].label);
        if (target != nullptr && options[i].value == *target) select.selected = i;
    }
    select.store = [target, values = std::move(options)](std::size_t index) {
        if (target != nullptr && index < values.size()) *target = values[index].value;
    };
    return select;
}

// Options shown as their own value ("17.0" -> "17.0"). A name of its own:
// as an overload of SelectOf, a braced list of label/value pairs would turn
// into a list of strings built from two pointers.
Select SelectValues(std::string title, std::string* target, const std::vector<std::string>& values);

using Field = std::variant<Input, Select, Confirm>;

// Where a form reads keys and draws. By default keys come from standard
// input and drawing goes to standard error, or to /dev/tty when standard
// error is not a terminal.
struct TerminalIO {
    int in = 0;
    int out = -1;  // -1: choose as above
};

// Shows the form, puts the input terminal into raw mode for the duration
// (restored on every return path and on SIGTERM/SIGHUP/SIGQUIT), and writes
// the answers when the user submits. Errors: ErrNotTerminal, ErrUserAborted,
// or a read/write failure of the terminal.
Status RunForm(std::vector<Field> fields, TerminalIO io = {});

}  // namespace zun::ui
