#include "cmdline/parser.hpp"

#include "host/text.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace zun::cmdline {

namespace {

const Flag* lookupLong(const std::vector<Flag>& flags, std::string_view name) {
    for (const Flag& flag : flags)
        if (flag.Long == name) return &flag;
    return nullptr;
}

const Flag* lookupShort(const std::vector<Flag>& flags, char shorthand) {
    for (const Flag& flag : flags)
        if (flag.Short != 0 && flag.Short == shorthand) return &flag;
    return nullptr;
}

// A byte as Go's %q prints a character: 'x', '\'', '\x01'.
std::string quoteChar(char c) {
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\n': return "'\\n'";
        case '\t': return "'\\t'";
        case '\r': return "'\\r'";
        default: break;
    }
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return fmt::format("'\\x{:02x}'", byte);
    return fmt::format("'{}'", c);
}

std::string flagDisplayName(const Flag& flag) {
    if (flag.Short != 0) return fmt::format("-{}, --{}", flag.Short, flag.Long);
    return "--" + flag.Long;
}

// Stores a flag's value, converted and normalised by its type.
Status setFlag(const Flag& flag, const std::string& value, ParsedLine& out) {
    std::string normalised = value;
    if (flag.Type == FlagType::Int) {
        auto number = parseInt(value);
        if (!number)
            return fail(errorf("invalid argument {} for {} flag: {}", host::Quote(value),
                               host::Quote(flagDisplayName(flag)), number.error()));
        normalised = std::to_string(*number);
    } else if (flag.Type == FlagType::Bool) {
        auto truth = parseBool(value);
        if (!truth)
            return fail(errorf("invalid argument {} for {} flag: {}", host::Quote(value),
                               host::Quote(flagDisplayName(flag)), truth.error()));
        normalised = *truth ? "true" : "false";
    }
    if (flag.Long == "help") {
        out.help = normalised == "true";
        return {};
    }
    out.flags.emplace_back(flag.Long, std::move(normalised));
    return {};
}

// Whether the flag word `word` takes the next word as its value, so that the
// command search must skip that word.
bool takesNextWord(const std::vector<Flag>& flags, std::string_view word) {
    if (word.starts_with("--")) {
        std::string_view name = word.substr(2);
        if (name.find('=') != std::string_view::npos) return false;
        const Flag* flag = lookupLong(flags, name);
        return flag != nullptr && flag->Type != FlagType::Bool;
    }
    std::string_view shorthands = word.substr(1);
    for (std::size_t i = 0; i < shorthands.size(); ++i) {
        const Flag* flag = lookupShort(flags, shorthands[i]);
        if (flag == nullptr) return false;
        if (flag->Type != FlagType::Bool) return i + 1 == shorthands.size();
        if (i + 1 < shorthands.size() && shorthands[i + 1] == '=') return false;
    }
    return false;
}

bool isFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

struct Found {
    std::vector<const Command*> path;
    std::vector<std::string> rest;
    std::optional<std::string> firstPositional;
};

Found find(const Command& root, const std::vector<std::string>& words) {
    Found found;
    found.path.push_back(&root);
    const Command* current = &root;
    bool searching = true;
    bool flagsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!flagsEnded && word == "--") {
            flagsEnded = true;
            found.rest.push_back(word);
            continue;
        }
        if (!flagsEnded && isFlagWord(word)) {
            found.rest.push_back(word);
            if (searching && takesNextWord(allFlags(*current), word) && i + 1 < words.size())
                found.rest.push_back(words[++i]);
            continue;
        }
        if (searching && !flagsEnded && current->hasSubcommands()) {
            if (const Command* child = findChild(*current, word)) {
                current = child;
                found.path.push_back(child);
                continue;
            }
        }
        if (!found.firstPositional) found.firstPositional = word;
        searching = false;
        found.rest.push_back(word);
    }
    return found;
}

}  // namespace

Flag helpFlag(const Command& command) {
    return boolFlag("help", 'h', false, "help for " + command.name());
}

std::vector<Flag> allFlags(const Command& command) {
    std::vector<Flag> flags = command.Flags;
    flags.push_back(helpFlag(command));
    return flags;
}

const Command* findChild(const Command& parent, std::string_view word) {
    for (const Command& child : parent.Children) {
        if (child.name() == word) return &child;
        if (std::find(child.Aliases.begin(), child.Aliases.end(), word) != child.Aliases.end())
            return &child;
    }
    return nullptr;
}

std::string commandPath(const std::vector<const Command*>& path) {
    std::string text;
    for (const Command* command : path) {
        if (!text.empty()) text += ' ';
        text += command->name();
    }
    return text;
}

std::pair<std::vector<const Command*>, std::vector<std::string>> findCommand(
    const Command& root, const std::vector<std::string>& words) {
    Found found = find(root, words);
    return {std::move(found.path), std::move(found.rest)};
}

Status parseFlags(const Command& command, const std::vector<std::string>& words, ParsedLine& out) {
    const std::vector<Flag> flags = allFlags(command);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            out.args.insert(out.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            words.end());
            break;
        }
        if (!isFlagWord(word)) {
            out.args.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            std::string body = word.substr(2);
            std::size_t equals = body.find('=');
            std::string name = body.substr(0, equals);
            if (name.empty() || name[0] == '-' || name[0] == '=')
                return fail(errorf("bad flag syntax: {}", word));
            const Flag* flag = lookupLong(flags, name);
            if (flag == nullptr) return fail(errorf("unknown flag: --{}", name));
            Status set;
            if (equals != std::string::npos)
                set = setFlag(*flag, body.substr(equals + 1), out);
            else if (flag->Type == FlagType::Bool)
                set = setFlag(*flag, "true", out);
            else if (i + 1 < words.size())
                set = setFlag(*flag, words[++i], out);
            else
                return fail(errorf("flag needs an argument: {}", word));
            if (!set) return set;
            continue;
        }
        std::string shorthands = word.substr(1);
        while (!shorthands.empty()) {
            char c = shorthands[0];
            const Flag* flag = lookupShort(flags, c);
            if (flag == nullptr)
                return fail(errorf("unknown shorthand flag: {} in -{}", quoteChar(c), shorthands));
            Status set;
            std::string remaining = shorthands.substr(1);
            if (shorthands.size() > 2 && shorthands[1] == '=') {
                set = setFlag(*flag, shorthands.substr(2), out);
                remaining.clear();
            } else if (flag->Type == FlagType::Bool) {
                set = setFlag(*flag, "true", out);
            } else if (shorthands.size() > 1) {
                set = setFlag(*flag, remaining, out);
                remaining.clear();
            } else if (i + 1 < words.size()) {
                set = setFlag(*flag, words[++i], out);
            } else {
                return fail(errorf("flag needs an argument: {} in -{}", quoteChar(c), shorthands));
            }
            if (!set) return set;
            shorthands = std::move(remaining);
        }
    }
    return {};
}

Result<ParsedLine> parseLine(const Command& root, const std::vector<std::string>& words) {
    Found found = find(root, words);
    ParsedLine line;
    line.path = std::move(found.path);
    const Command& command = line.command();
    if (command.DisableFlagParsing) {
        line.args = std::move(found.rest);
        return line;
    }
    // A parent takes no arguments of its own: a stray word is a mistyped
    // subcommand, reported before anything else as such.
    if (command.hasSubcommands() && !command.Run && found.firstPositional)
        return fail(errorf("unknown command {} for {}", host::Quote(*found.firstPositional),
                           host::Quote(commandPath(line.path))));
    if (auto parsed = parseFlags(command, found.rest, line); !parsed) return fail(parsed.error());
    return line;
}

Status checkArgs(const Command& command, const std::vector<std::string>& args) {
    const auto received = args.size();
    const auto n = static_cast<std::size_t>(command.Args.n);
    switch (command.Args.kind) {
        case ArgRule::Kind::Any: return {};
        case ArgRule::Kind::Exactly:
            if (received != n)
                return fail(errorf("accepts {} arg(s), received {}", command.Args.n, received));
            return {};
        case ArgRule::Kind::AtMost:
            if (received > n)
                return fail(
                    errorf("accepts at most {} arg(s), received {}", command.Args.n, received));
            return {};
    }
    return {};
}

namespace {

Error numError(std::string_view function, std::string_view text, std::string_view reason) {
    return errorf("strconv.{}: parsing {}: {}", function, host::Quote(text), reason);
}

// Digits and underscores must alternate sensibly: an underscore only between
// digits or right after a base prefix.
bool underscoresOK(std::string_view text) {
    char saw = '^';
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    bool hex = false;
    if (text.size() >= 2 && text[0] == '0') {
        char base = static_cast<char>(text[1] | 0x20);
        if (base == 'b' || base == 'o' || base == 'x') {
            i = 2;
            saw = '0';
            hex = base == 'x';
        }
    }
    for (; i < text.size(); ++i) {
        char c = text[i];
        char lower = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

Result<std::int64_t> parseInt(std::string_view text) {
    constexpr std::string_view fn = "ParseInt";
    if (text.empty()) return fail(numError(fn, text, "invalid syntax"));
    std::string_view digits = text;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail(numError(fn, text, "invalid syntax"));
    unsigned base = 10;
    if (digits[0] == '0') {
        char prefix = digits.size() >= 3 ? static_cast<char>(digits[1] | 0x20) : 0;
        if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
            base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
            digits.remove_prefix(2);
        } else {
            base = 8;
            digits.remove_prefix(1);
        }
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t value = 0;
    bool underscores = false;
    for (char c : digits) {
        unsigned digit;
        char lower = static_cast<char>(c | 0x20);
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower >= 'a' && lower <= 'z') {
            digit = static_cast<unsigned>(lower - 'a' + 10);
        } else {
            return fail(numError(fn, text, "invalid syntax"));
        }
        if (digit >= base) return fail(numError(fn, text, "invalid syntax"));
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            return fail(numError(fn, text, "value out of range"));
        value = value * base + digit;
    }
    if (underscores && !underscoresOK(text)) return fail(numError(fn, text, "invalid syntax"));
    if (!negative && value >= limit) return fail(numError(fn, text, "value out of range"));
    if (negative && value > limit) return fail(numError(fn, text, "value out of range"));
    if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

Result<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == yes) return true;
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == no) return false;
    return fail(numError("ParseBool", text, "invalid syntax"));
}

}  // namespace zun::cmdline
