// Shell completion: the scripts for bash, zsh and fish, and the hidden
// "__complete" command they call on every Tab press. The scripts stay small
// and generic; the program itself decides the candidates, so completion
// follows the command tree (and dynamic lists such as project names) without
// regenerating the scripts.
//
// Protocol: `zun __complete <words before the cursor...> <word at the cursor>`
// prints one candidate per line ("name<TAB>description", the description
// optional), then a last line ":<directive>". Directive bit 4 means "do not
// fall back to file names"; 0 lets the shell complete file names when there
// are no candidates.

#include <algorithm>
#include <cstdio>

#include "cli/app.hpp"
#include "cli/builders.hpp"
#include "cli/parser.hpp"

namespace zun::cli {

namespace {

constexpr int kNoFileCompletion = 4;

constexpr const char* kBashScript = R"SH(# bash completion for zun
_zun_completion() {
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
complete -F _zun_completion zun
)SH";

constexpr const char* kZshScript = R"SH(#compdef zun
# zsh completion for zun
_zun() {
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
        _describe 'zun' candidates
    elif [[ $directive == <-> ]] && (( (directive & 4) == 0 )); then
        _files
    else
        return 1
    fi
}
if [[ "${funcstack[1]}" == "_zun" ]]; then
    _zun "$@"
else
    compdef _zun zun
fi
)SH";

constexpr const char* kFishScript = R"SH(# fish completion for zun
function __zun_complete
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
complete -c zun -f -a '(__zun_complete)'
)SH";

Command shellCmd(std::string shell, const char* script, std::string howTo) {
    return Command{
        .Use = shell,
        .Short = "Generate the autocompletion script for " + shell,
        .Long = "Generate the autocompletion script for the " + shell + " shell.\n\n" + howTo,
        .Args = exactArgs(0),
        .Run = [script](const Invocation&) -> Status {
            std::fputs(script, stdout);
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

Completion complete(App& app, const Command& root, std::vector<std::string> words) {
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
        Invocation invocation(app, command, line.args, line.flags);
        invocation.path = path;
        return command.Complete(invocation, toComplete);
    }
    return Completion{};
}

}  // namespace

Command completionCmd(App&) {
    Command completion{
        .Use = "completion",
        .Short = "Generate the autocompletion script for the specified shell",
        .Long = "Generate the autocompletion script for zun for the specified shell.\n"
                "See each sub-command's help for details on how to use the generated script.",
    };
    completion.add(shellCmd("bash", kBashScript,
                            "To load completions in your current shell session:\n\n"
                            "  source <(zun completion bash)\n\n"
                            "To load completions for every new session, execute once:\n\n"
                            "  zun completion bash > ~/.local/share/bash-completion/completions/zun"));
    completion.add(shellCmd("zsh", kZshScript,
                            "To load completions in your current shell session:\n\n"
                            "  source <(zun completion zsh)\n\n"
                            "To load completions for every new session, save the script as _zun\n"
                            "in a directory of your $fpath, for example:\n\n"
                            "  zun completion zsh > \"${fpath[1]}/_zun\""));
    completion.add(shellCmd("fish", kFishScript,
                            "To load completions in your current shell session:\n\n"
                            "  zun completion fish | source\n\n"
                            "To load completions for every new session, execute once:\n\n"
                            "  zun completion fish > ~/.config/fish/completions/zun.fish"));
    return completion;
}

Command completeCmd(App& app) {
    return Command{
        .Use = "__complete [command-line]",
        .Short = "Request shell completion choices for the specified command-line",
        .Hidden = true,
        .Run = [&app](const Invocation& inv) -> Status {
            Completion completion = complete(app, *inv.path.front(), inv.args);
            std::string out;
            for (const std::string& candidate : completion.candidates) out += candidate + "\n";
            out += ":" + std::to_string(completion.noFileCompletion ? kNoFileCompletion : 0) + "\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            return {};
        },
        .DisableFlagParsing = true,
    };
}

}  // namespace zun::cli
