#include "searchdomain/lexer.hpp"

namespace zun::searchdomain {

namespace {

Error lexError(std::string_view what, std::size_t pos) { return errorf("{} at position {}", what, pos); }

std::string encode(const std::u32string& text, std::size_t begin, std::size_t end) {
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) appendUTF8(out, text[i]);
    return out;
}

}  // namespace

lexer newLexer(std::string_view input) { return lexer(decodeUTF8(input)); }
lexer newLexer(std::u32string input) { return lexer(std::move(input)); }

void lexer::skipWhitespace() {
    while (!atEnd() && isSpace(peek())) advance();
}

Result<std::vector<token>> lexer::tokenize() {
    std::vector<token> tokens;
    tokens.reserve(input_.size() / 4 + 1);
    for (;;) {
        skipWhitespace();
        if (atEnd()) {
            tokens.push_back(token{tokenType::tokEOF, {}, input_.size()});
            return tokens;
        }
        const std::size_t start = pos_;
        const char32_t c = peek();
        tokenType single = tokenType::tokEOF;
        switch (c) {
            case U'[': single = tokenType::tokLBracket; break;
            case U']': single = tokenType::tokRBracket; break;
            case U'(': single = tokenType::tokLParen; break;
            case U')': single = tokenType::tokRParen; break;
            case U',': single = tokenType::tokComma; break;
            default: break;
        }
        Result<token> next;
        if (single != tokenType::tokEOF) {
            advance();
            next = token{single, {}, start};
        } else if (c == U'\'' || c == U'"') {
            next = lexString(advance());
        } else if (c == U'-' || isDigit(c)) {
            next = lexNumber();
        } else if (isLetter(c)) {
            next = lexKeyword();
        } else {
            return fail(lexError("unexpected character", start));
        }
        if (!next) return fail(next.error());
        tokens.push_back(std::move(*next));
    }
}

Result<token> lexer::lexString(char32_t quote) {
    const std::size_t start = pos_ - 1;
    std::string content;
    for (;;) {
        if (atEnd()) return fail(lexError("unterminated string", start));
        const char32_t c = advance();
        if (c == quote) return token{tokenType::tokString, std::move(content), start};
        // Only quotes and the backslash itself are escaped; any other pair
        // such as \n stays as written, as Odoo users expect from raw text.
        if (c == U'\\' && (peek() == U'"' || peek() == U'\'' || peek() == U'\\') && !atEnd()) {
            appendUTF8(content, advance());
        } else {
            appendUTF8(content, c);
        }
    }
}

Result<token> lexer::lexNumber() {
    const std::size_t start = pos_;
    if (peek() == U'-') advance();
    if (atEnd() || !isDigit(peek())) return fail(lexError("expected digit", pos_));
    while (!atEnd() && isDigit(peek())) advance();
    tokenType typ = tokenType::tokInt;
    if (!atEnd() && peek() == U'.') {
        advance();
        if (atEnd() || !isDigit(peek())) return fail(lexError("expected digit after '.'", pos_));
        while (!atEnd() && isDigit(peek())) advance();
        typ = tokenType::tokFloat;
    }
    return token{typ, encode(input_, start, pos_), start};
}

Result<token> lexer::lexKeyword() {
    const std::size_t start = pos_;
    while (!atEnd() && (isLetter(peek()) || peek() == U'_')) advance();
    std::string word = encode(input_, start, pos_);
    tokenType typ;
    if (word == "None" || word == "none") {
        typ = tokenType::tokNone;
    } else if (word == "True" || word == "true") {
        typ = tokenType::tokTrue;
    } else if (word == "False" || word == "false") {
        typ = tokenType::tokFalse;
    } else {
        return fail(lexError("unknown keyword", start));
    }
    return token{typ, std::move(word), start};
}

}  // namespace zun::searchdomain
