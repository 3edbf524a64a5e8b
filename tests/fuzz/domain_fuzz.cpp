// libFuzzer target for ParseDomain. Besides crashes and sanitizer reports it
// checks two properties of every accepted domain: it has a JSON form, and
// writing it back as domain text parses to the same value.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "searchdomain/domain.hpp"

namespace sd = zun::searchdomain;

namespace {

void renderValue(std::string& out, const sd::Value& value);

void renderString(std::string& out, const std::string& text) {
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
}

void renderList(std::string& out, const sd::List& list, char open, char close) {
    out.push_back(open);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        renderValue(out, list[i]);
    }
    out.push_back(close);
}

void renderValue(std::string& out, const sd::Value& value) {
    if (value.is_null()) {
        out += "None";
    } else if (value.is_bool()) {
        out += value.as_bool() ? "True" : "False";
    } else if (value.is_int()) {
        out += std::to_string(value.as_int());
    } else if (value.is_double()) {
        char buffer[512];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.as_double(), std::chars_format::fixed);
        if (ec != std::errc()) std::abort();
        std::string text(buffer, end);
        if (text.find('.') == std::string::npos) text += ".0";
        out += text;
    } else if (value.is_string()) {
        renderString(out, value.as_string());
    } else {
        renderList(out, value.as_list(), '[', ']');
    }
}

// Top-level terms need parentheses; nested lists read back as plain lists
// even where they were written as domains, which holds the same value.
std::string renderDomain(const sd::List& domain) {
    std::string out = "[";
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (domain[i].is_list()) {
            renderList(out, domain[i].as_list(), '(', ')');
        } else {
            renderValue(out, domain[i]);
        }
    }
    out.push_back(']');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto domain = sd::ParseDomain(text);
    if (!domain) {
        const auto& e = domain.error();
        if (!e.is(sd::ErrSyntax) && !e.is(sd::ErrNotEnoughAndOrTerms) && !e.is(sd::ErrNotEnoughNotTerms)) std::abort();
        return 0;
    }
    if (domain->empty()) return 0;

    if (!sd::ToJSON(sd::Value(*domain))) std::abort();

    const std::string again = renderDomain(*domain);
    auto reparsed = sd::ParseDomain(again);
    if (!reparsed || *reparsed != *domain) {
        std::fprintf(stderr, "round trip changed the domain:\n  %s\n", again.c_str());
        std::abort();
    }
    return 0;
}
