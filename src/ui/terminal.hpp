#pragma once

// Low-level terminal pieces used by the form toolkit: raw mode, key decoding
// and in-place redrawing. Internal to the ui library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

#include "common/error.hpp"

namespace zun::ui::term {

// Puts a terminal into raw mode and restores the saved attributes when
// destroyed. While active, every signal that ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, ...) restores the
// terminal before the process ends with it; the stop signals (SIGTSTP,
// SIGTTIN, SIGTTOU) restore it before the process stops, and SIGCONT puts
// it back into raw mode and asks the reader for a redraw.
class RawMode {
public:
    static Result<RawMode> Enter(int in_fd, int out_fd);
    RawMode(RawMode&& other) noexcept;
    RawMode& operator=(RawMode&&) = delete;
    RawMode(const RawMode&) = delete;
    ~RawMode();

private:
    RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    int fd_ = -1;
    termios saved_{};
};

enum class KeyType {
    Char,
    Enter,
    Tab,
    BackTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    Backspace,
    Delete,
    Escape,
    CtrlA,
    CtrlC,
    CtrlE,
    CtrlK,
    CtrlU,
    Unknown,
    Redraw,  // not a key: the program was continued and the screen must be drawn anew
};

struct Key {
    KeyType type = KeyType::Unknown;
    std::string text;  // the UTF-8 character of a Char key
};

// Reads keys from a raw terminal, keeping bytes of a partly read sequence.
class KeyReader {
public:
    explicit KeyReader(int fd) : fd_(fd) {}
    // Blocks for the next key. End of input is an error.
    Result<Key> Next();

private:
    Status Fill(bool wait);
    int fd_;
    std::string pending_;
};

// Draws a block of lines below the cursor and redraws it in place.
class Screen {
public:
    explicit Screen(int fd) : fd_(fd) {}
    // cursor: (line, column) where the terminal cursor is left; hidden when
    // absent.
    Status Draw(const std::vector<std::string>& lines, std::optional<std::pair<std::size_t, std::size_t>> cursor);
    // Moves below the block and shows the cursor.
    Status Finish();
    // Forgets the block drawn so far: the next Draw starts a new one at the
    // cursor (after the shell wrote to the screen while we were stopped).
    void Forget();

private:
    std::size_t Columns() const;
    int fd_;
    std::size_t cursor_row_ = 0;  // rows between the block's top and the cursor
    std::size_t total_rows_ = 0;
};

// Number of terminal columns `text` takes: escape sequences count nothing,
// each UTF-8 code point one column.
std::size_t VisibleWidth(std::string_view text);

// Writes all of `data` to `fd`, retrying on interruption.
Status WriteAll(int fd, std::string_view data);

}  // namespace zun::ui::term
