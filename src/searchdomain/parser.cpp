#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "searchdomain/lexer.hpp"

namespace zun::searchdomain {

const Error ErrSyntax = Error::sentinel("invalid syntax");
const Error ErrNotEnoughAndOrTerms = Error::sentinel("not enough AND/OR terms");
const Error ErrNotEnoughNotTerms = Error::sentinel("not enough NOT terms");

namespace {

constexpr std::array<std::string_view, 19> validComparators{
    "=",         "!=",    ">",      ">=", "<",      "<=",       "=?",        "like", "not like", "ilike",
    "not ilike", "=like", "=ilike", "in", "not in", "child_of", "parent_of", "any",  "not any",
};

bool isComparator(std::string_view op) {
    return std::find(validComparators.begin(), validComparators.end(), op) != validComparators.end();
}

bool isConnector(const token& t) {
    return t.typ == tokenType::tokString && (t.str == "&" || t.str == "|" || t.str == "!");
}

bool isConnector(const Value& v) {
    if (!v.is_string()) return false;
    const auto& s = v.as_string();
    return s == "&" || s == "|" || s == "!";
}

Error syntaxError(std::string_view what, const token& at) {
    return wrap(ErrSyntax, "{}: {} at position {}", ErrSyntax, what, at.pos);
}

const char* tokenName(tokenType typ) {
    switch (typ) {
        case tokenType::tokEOF: return "end of input";
        case tokenType::tokLBracket: return "'['";
        case tokenType::tokRBracket: return "']'";
        case tokenType::tokLParen: return "'('";
        case tokenType::tokRParen: return "')'";
        case tokenType::tokComma: return "','";
        case tokenType::tokString: return "string";
        case tokenType::tokInt: return "integer";
        case tokenType::tokFloat: return "number";
        case tokenType::tokTrue: return "True";
        case tokenType::tokFalse: return "False";
        case tokenType::tokNone: return "None";
    }
    return "token";
}

// Digits outside ASCII lex as a number but do not convert.
Result<Value> convertInt(const token& t) {
    std::int64_t value = 0;
    const char* first = t.str.data();
    const char* last = first + t.str.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return fail(syntaxError("invalid integer", t));
    return Value(value);
}

Result<Value> convertFloat(const token& t) {
    double value = 0;
    const char* first = t.str.data();
    const char* last = first + t.str.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (ptr != last) return fail(syntaxError("invalid number", t));
    if (ec == std::errc::result_out_of_range) {
        // A fraction too small to represent rounds to zero; a number too
        // large to represent is refused.
        std::string_view digits = t.str;
        if (digits.front() == '-') digits.remove_prefix(1);
        const bool tiny = digits.substr(0, digits.find('.')).find_first_not_of('0') == std::string_view::npos;
        if (!tiny) return fail(syntaxError("number out of range", t));
        return Value(t.str.front() == '-' ? -0.0 : 0.0);
    }
    if (ec != std::errc() || !std::isfinite(value)) return fail(syntaxError("invalid number", t));
    return Value(value);
}

}  // namespace

parser newParser(std::vector<token> tokens) { return parser(std::move(tokens)); }

namespace {
const token eofToken{};
}

const token& parser::peekAt(std::size_t offset) const {
    const std::size_t index = pos_ + offset;
    return index < tokens_.size() ? tokens_[index] : eofToken;
}

const token& parser::advance() {
    if (pos_ >= tokens_.size()) return eofToken;
    return tokens_[pos_++];
}

Result<const token*> parser::expect(tokenType typ) {
    if (peek().typ != typ) {
        return fail(syntaxError(fmt::format("expected {}, found {}", tokenName(typ), tokenName(peek().typ)), peek()));
    }
    return &advance();
}

Result<parser::DepthGuard> parser::enter() {
    if (depth_ >= maxNesting) return fail(syntaxError("nested too deeply", peek()));
    ++depth_;
    return DepthGuard(&depth_);
}

Result<List> parser::parseDomain() {
    auto level = enter();
    if (!level) return fail(level.error());

    if (auto t = expect(tokenType::tokLBracket); !t) return fail(t.error());
    if (peek().typ == tokenType::tokRBracket) {
        advance();
        return List{};
    }
    if (peek().typ == tokenType::tokLParen && peekAt(1).typ == tokenType::tokRParen &&
        peekAt(2).typ == tokenType::tokRBracket) {
        advance(), advance(), advance();
        return List{};
    }
    auto items = parseItems();
    if (!items) return fail(items.error());
    if (auto t = expect(tokenType::tokRBracket); !t) return fail(t.error());
    return items;
}

Result<List> parser::parseItems() {
    List items;
    for (;;) {
        auto item = parseItem();
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
        if (peek().typ != tokenType::tokComma) return items;
        advance();
        if (peek().typ == tokenType::tokRBracket) return items;  // one trailing comma
    }
}

Result<Value> parser::parseItem() {
    if (isConnector(peek())) return Value(advance().str);
    auto term = parseTerm();
    if (!term) return fail(term.error());
    return Value(std::move(*term));
}

Result<List> parser::parseTerm() {
    if (auto t = expect(tokenType::tokLParen); !t) return fail(t.error());
    auto field = expect(tokenType::tokString);
    if (!field) return fail(field.error());
    if (auto t = expect(tokenType::tokComma); !t) return fail(t.error());
    auto op = expect(tokenType::tokString);
    if (!op) return fail(op.error());
    if (!isComparator((*op)->str)) return fail(syntaxError(fmt::format("unknown operator '{}'", (*op)->str), **op));
    if (auto t = expect(tokenType::tokComma); !t) return fail(t.error());
    auto value = parseValue();
    if (!value) return fail(value.error());
    if (auto t = expect(tokenType::tokRParen); !t) return fail(t.error());
    List term;
    term.reserve(3);
    term.emplace_back((*field)->str);
    term.emplace_back((*op)->str);
    term.push_back(std::move(*value));
    return term;
}

Result<Value> parser::parseValue() {
    const token& t = peek();
    switch (t.typ) {
        case tokenType::tokString: return Value(advance().str);
        case tokenType::tokInt: return convertInt(advance());
        case tokenType::tokFloat: return convertFloat(advance());
        case tokenType::tokTrue: advance(); return Value(true);
        case tokenType::tokFalse: advance(); return Value(false);
        case tokenType::tokNone: advance(); return Value(nullptr);
        case tokenType::tokLBracket: {
            auto list = parseListOrDomain();
            if (!list) return fail(list.error());
            return Value(std::move(*list));
        }
        default: return fail(syntaxError(fmt::format("unexpected {}", tokenName(t.typ)), t));
    }
}

// A "[" in value position opens either a nested domain (as the value of
// "any" and similar operators) or a plain list of values.
Result<List> parser::parseListOrDomain() {
    const token& next = peekAt(1);
    if (next.typ == tokenType::tokLParen || isConnector(next)) {
        const std::size_t start = pos_;
        if (auto domain = parseDomain()) return domain;
        pos_ = start;
    }
    return parseList();
}

Result<List> parser::parseList() {
    auto level = enter();
    if (!level) return fail(level.error());

    if (auto t = expect(tokenType::tokLBracket); !t) return fail(t.error());
    List values;
    if (peek().typ == tokenType::tokRBracket) {
        advance();
        return values;
    }
    for (;;) {
        auto value = parseValue();
        if (!value) return fail(value.error());
        values.push_back(std::move(*value));
        if (peek().typ != tokenType::tokComma) break;
        advance();
        if (peek().typ == tokenType::tokRBracket) break;  // one trailing comma
    }
    if (auto t = expect(tokenType::tokRBracket); !t) return fail(t.error());
    return values;
}

// Walks the prefix expression starting at index with an explicit stack of
// connectors still waiting for operands, so a long chain of connectors
// cannot exhaust the call stack. The error is the one of the innermost
// connector left without an operand.
Result<std::size_t> validateAt(const List& domain, std::size_t index) {
    struct Pending {
        bool isNot;
        int missing;
    };
    std::vector<Pending> pending;
    std::size_t i = index;
    for (;;) {
        if (i >= domain.size()) {
            // Only reachable while a connector still waits for an operand.
            return fail(pending.back().isNot ? ErrNotEnoughNotTerms : ErrNotEnoughAndOrTerms);
        }
        const Value& element = domain[i++];
        if (isConnector(element)) {
            const bool isNot = element.as_string() == "!";
            pending.push_back(Pending{isNot, isNot ? 1 : 2});
            continue;
        }
        // A term completes one operand, possibly finishing connectors in turn.
        while (!pending.empty()) {
            if (--pending.back().missing > 0) break;
            pending.pop_back();
        }
        if (pending.empty()) return i - index;
    }
}

Status validateDomain(const List& domain) {
    std::size_t index = 0;
    while (index < domain.size()) {
        auto covered = validateAt(domain, index);
        if (!covered) return fail(covered.error());
        index += *covered;
    }
    return {};
}

Result<List> ParseDomain(std::string_view text) {
    std::u32string input = trimSpace(decodeUTF8(text));
    if (input.empty()) return List{};

    auto tokens = newLexer(std::move(input)).tokenize();
    if (!tokens || tokens->front().typ != tokenType::tokLBracket) return List{};

    parser p = newParser(std::move(*tokens));
    auto domain = p.parseDomain();
    if (!domain) return fail(ErrSyntax);
    if (!p.atEOF() || domain->empty()) return List{};

    if (auto valid = validateDomain(*domain); !valid) return fail(valid.error());
    return domain;
}

}  // namespace zun::searchdomain
