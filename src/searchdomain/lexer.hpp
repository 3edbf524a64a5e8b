#pragma once

// The lexer and parser of domain texts; only ParseDomain and the tests use these.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "searchdomain/domain.hpp"

namespace zun::searchdomain {

enum class tokenType {
    tokEOF = 0,
    tokLBracket = 1,
    tokRBracket = 2,
    tokLParen = 3,
    tokRParen = 4,
    tokComma = 5,
    tokString = 6,
    tokInt = 7,
    tokFloat = 8,
    tokTrue = 9,
    tokFalse = 10,
    tokNone = 11,
};

struct token {
    tokenType typ = tokenType::tokEOF;
    std::string str;      // string content after escapes, number text, or keyword as written
    std::size_t pos = 0;  // index of the first character, in code points

    friend bool operator==(const token&, const token&) = default;
};

class lexer {
public:
    explicit lexer(std::u32string input) : input_(std::move(input)) {}

    // The tokens of the whole input, ending with one tokEOF, or a lexical failure.
    Result<std::vector<token>> tokenize();

private:
    char32_t peek() const { return pos_ < input_.size() ? input_[pos_] : U'\0'; }
    char32_t advance() { return pos_ < input_.size() ? input_[pos_++] : U'\0'; }
    bool atEnd() const { return pos_ >= input_.size(); }
    void skipWhitespace();
    Result<token> lexString(char32_t quote);
    Result<token> lexNumber();
    Result<token> lexKeyword();

    std::u32string input_;
    std::size_t pos_ = 0;
};

lexer newLexer(std::string_view input);
lexer newLexer(std::u32string input);

class parser {
public:
    explicit parser(std::vector<token> tokens) : tokens_(std::move(tokens)) {}

    Result<List> parseDomain();
    // True when only the end-of-input token is left.
    bool atEOF() const { return peek().typ == tokenType::tokEOF; }

private:
    const token& peek() const { return peekAt(0); }
    const token& peekAt(std::size_t offset) const;
    const token& advance();
    // The current token if it is of kind typ (consumed), else a syntax failure.
    Result<const token*> expect(tokenType typ);

    Result<List> parseItems();
    Result<Value> parseItem();
    Result<List> parseTerm();
    Result<Value> parseValue();
    Result<List> parseListOrDomain();
    Result<List> parseList();

    // Nested lists and domains recurse; a depth limit keeps hostile input
    // from exhausting the stack. enter() counts one level until the returned
    // guard goes out of scope.
    struct DepthGuard {
        std::size_t* depth;
        DepthGuard(std::size_t* d) : depth(d) {}
        DepthGuard(DepthGuard&& other) noexcept : depth(std::exchange(other.depth, nullptr)) {}
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        DepthGuard& operator=(DepthGuard&&) = delete;
        ~DepthGuard() {
            if (depth != nullptr) --*depth;
        }
    };
    Result<DepthGuard> enter();

    std::vector<token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

parser newParser(std::vector<token> tokens);

// Deepest nesting of lists and domains that parseDomain accepts.
inline constexpr std::size_t maxNesting = 200;

// Checks the operand counts of the prefix connectors of a top-level domain.
Status validateDomain(const List& domain);
// How many elements the expression starting at index covers, or an arity error.
Result<std::size_t> validateAt(const List& domain, std::size_t index);

// Unicode helpers of the lexer.
std::u32string decodeUTF8(std::string_view text);
void appendUTF8(std::string& out, char32_t c);
bool isSpace(char32_t c);
bool isDigit(char32_t c);
bool isLetter(char32_t c);
std::u32string trimSpace(std::u32string text);

}  // namespace zun::searchdomain
