// Shell completion: the scripts for bash, zsh and fish, and the hidden
// "__complete" command they call on every Tab press. The scripts stay small
// and generic; the program itself decides the candidates, so completion
// follows the command tree (and dynamic lists such as project names) without
// regenerating the scripts.
//
// Protocol: `<program> __complete <words before the cursor...> <word at the cursor>`
// prints one candidate per line ("name<TAB>description", the description
// optional), then a last line ":<directive>". Directive bit 4 means "do not
// fall back to file names"; 0 lets the shell complete file names when there
// are no candidates.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmdline/parser.hpp"
#include "cmdline/runner.hpp"

namespace zun::cmdline {

namespace {

constexpr int kNoFileCompletion = 4;

constexpr const char* kBashScript = R"SH(# bash completion for @PROG@
_@FUNC@_completion() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$(command "${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return
    local directive=${out##*:}
    local candidates=""
    [[ $out == *$'\n'* ]] && candidates=${out%$'\n'*}

    COMPREPLY=()
    local line
    while IFS= read -r line; do
        line=${line%%$'\t'*}
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done <<< "$candidates"

    if (( ${#COMPREPLY[@]} == 0 )) && [[ $directive =~ ^[0-9]+$ ]] && (( (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
}
complete -F _@FUNC@_completion @PROG@
)SH";

constexpr const char* kZshScript = R"SH(#compdef @PROG@
# zsh completion for @PROG@
_@FUNC@() {
    local out directive line name desc
    local -a lines candidates
    out=$(command "${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        if [[ -n $desc ]]; then
            candidates+=("${name//:/\\:}:$desc")
        else
            candidates+=("${name//:/\\:}")
        fi
    done
    if (( ${#candidates} )); then
        _describe '@PROG@' candidates
    elif [[ $directive == <-> ]] && (( (directive & 4) == 0 )); then
        _files
    else
        return 1
    fi
}
if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)SH";

constexpr const char* kFishScript = R"SH(# fish completion for @PROG@
function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out (command $program __complete $tokens $current 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if string match -qr '^[0-9]+$' -- $directive; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SH";

// `text` with every `placeholder` replaced by `value`.
std::string replaceAll(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// The script for `program`: @PROG@ is the command the shell completes, @FUNC@
// the same name made fit for a shell function name.
std::string scriptFor(const char* script, const std::string& program) {
    std::string function = program;
    for (char& c : function)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    return replaceAll(replaceAll(script, "@PROG@", program), "@FUNC@", function);
}

Command shellCmd(std::string shell, std::string script, std::string howTo) {
    return Command{
        .Use = shell,
        .Short = "Generate the autocompletion script for " + shell,
        .Long = "Generate the autocompletion script for the " + shell + " shell.\n\n" + howTo,
        .Args = exactArgs(0),
        .Run = [script = std::move(script)](const Invocation&) -> Status {
            std::fwrite(script.data(), 1, script.size(), stdout);
            std::fflush(stdout);
            return {};
        },
    };
}

// Flags of `command` whose names start with `prefix`, as candidates.
void flagCandidates(const Command& command, const std::string& prefix, Completion& out) {
    for (const Flag& flag : allFlags(command)) {
        std::string name = "--" + flag.Long;
        if (name.starts_with(prefix)) out.candidates.push_back(name + "\t" + flag.Help);
        if (flag.Short != 0 && prefix.size() <= 1) {
            out.candidates.push_back(std::string("-") + flag.Short + "\t" + flag.Help);
        }
    }
}

Completion complete(const Command& root, std::vector<std::string> words) {
    std::string toComplete = words.empty() ? "" : words.back();
    if (!words.empty()) words.pop_back();
    auto [path, rest] = findCommand(root, words);
    const Command& command = *path.back();
    Completion completion{.noFileCompletion = true};
    if (command.DisableFlagParsing) return completion;

    bool flagsEnded = std::find(rest.begin(), rest.end(), "--") != rest.end();
    if (!flagsEnded && !rest.empty()) {
        // The word at the cursor is the value of the flag before it.
        const std::string& previous = rest.back();
        ParsedLine probe;
        if (previous.size() > 1 && previous[0] == '-') {
            auto parsed = parseFlags(command, {previous}, probe);
            if (!parsed && parsed.error().message().starts_with("flag needs an argument"))
                return Completion{};
        }
    }
    if (!flagsEnded && toComplete.starts_with("-")) {
        flagCandidates(command, toComplete, completion);
        return completion;
    }

    ParsedLine line;
    line.path = path;
    if (!parseFlags(command, rest, line)) return completion;
    if (command.hasSubcommands() && line.args.empty()) {
        for (const Command& child : command.Children)
            if (!child.Hidden && child.name().starts_with(toComplete))
                completion.candidates.push_back(child.name() + "\t" + child.Short);
        return completion;
    }
    if (command.Complete) {
        Invocation invocation(command, line.args, line.flags);
        invocation.path = path;
        return command.Complete(invocation, toComplete);
    }
    return Completion{};
}

}  // namespace

Command completionCmd(const std::string& program) {
    Command completion{
        .Use = "completion",
        .Short = "Generate the autocompletion script for the specified shell",
        .Long = "Generate the autocompletion script for " + program + " for the specified shell.\n"
                "See each sub-command's help for details on how to use the generated script.",
    };
    const std::vector<std::tuple<std::string, const char*, std::string>> shells = {
        {"bash", kBashScript,
         "To load completions in your current shell session:\n\n"
         "  source <(@PROG@ completion bash)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "  @PROG@ completion bash > ~/.local/share/bash-completion/completions/@PROG@"},
        {"zsh", kZshScript,
         "To load completions in your current shell session:\n\n"
         "  source <(@PROG@ completion zsh)\n\n"
         "To load completions for every new session, save the script as _@PROG@\n"
         "in a directory of your $fpath, for example:\n\n"
         "  @PROG@ completion zsh > \"${fpath[1]}/_@PROG@\""},
        {"fish", kFishScript,
         "To load completions in your current shell session:\n\n"
         "  @PROG@ completion fish | source\n\n"
         "To load completions for every new session, execute once:\n\n"
         "  @PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish"},
    };
    for (const auto& [shell, script, howTo] : shells)
        completion.add(shellCmd(shell, scriptFor(script, program), replaceAll(howTo, "@PROG@", program)));
    return completion;
}

Command completeCmd() {
    return Command{
        .Use = "__complete [command-line]",
        .Short = "Request shell completion choices for the specified command-line",
        .Hidden = true,
        .Run = [](const Invocation& inv) -> Status {
            Completion completion = complete(*inv.path.front(), inv.args);
            std::string out;
            for (const std::string& candidate : completion.candidates) out += candidate + "\n";
            out += ":" + std::to_string(completion.noFileCompletion ? kNoFileCompletion : 0) + "\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            return {};
        },
        .DisableFlagParsing = true,
    };
}

}  // namespace zun::cmdline
