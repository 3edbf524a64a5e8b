#include "cmdline/command.hpp"

#include <cstdio>
#include <cstdlib>

#include "cmdline/parser.hpp"

namespace zun::cmdline {

Flag stringFlag(std::string name, char shorthand, std::string value, std::string help) {
    return Flag{std::move(name), shorthand, FlagType::String, std::move(value), std::move(help)};
}

Flag intFlag(std::string name, char shorthand, std::int64_t value, std::string help) {
    return Flag{std::move(name), shorthand, FlagType::Int, std::to_string(value), std::move(help)};
}

Flag boolFlag(std::string name, char shorthand, bool value, std::string help) {
    return Flag{std::move(name), shorthand, FlagType::Bool, value ? "true" : "false", std::move(help)};
}

std::string Command::name() const { return Use.substr(0, Use.find(' ')); }

Command& Command::add(Command child) {
    Children.push_back(std::move(child));
    return Children.back();
}

Invocation::Invocation(const Command& command_, std::vector<std::string> args_,
                       std::vector<std::pair<std::string, std::string>> setFlags)
    : command(command_), args(std::move(args_)), setFlags_(std::move(setFlags)) {}

const Flag& Invocation::flag(std::string_view name) const {
    for (const Flag& candidate : command.Flags)
        if (candidate.Long == name) return candidate;
    // A handler asking for a flag its command does not declare is a bug in
    // the handler, not a user error.
    std::fprintf(stderr, "command %s has no flag --%.*s\n", command.name().c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

const std::string* Invocation::given(std::string_view name) const {
    for (auto it = setFlags_.rbegin(); it != setFlags_.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

std::string Invocation::getString(std::string_view name) const {
    const Flag& declared = flag(name);
    const std::string* value = given(name);
    return value != nullptr ? *value : declared.Default;
}

std::int64_t Invocation::getInt(std::string_view name) const {
    auto value = parseInt(getString(name));
    return value ? *value : 0;
}

bool Invocation::getBool(std::string_view name) const {
    auto value = parseBool(getString(name));
    return value && *value;
}

std::vector<std::string> Invocation::getStrings(std::string_view name) const {
    flag(name);
    std::vector<std::string> values;
    for (const auto& [flagName, value] : setFlags_)
        if (flagName == name) values.push_back(value);
    return values;
}

bool Invocation::changed(std::string_view name) const {
    flag(name);
    return given(name) != nullptr;
}

}  // namespace zun::cmdline
