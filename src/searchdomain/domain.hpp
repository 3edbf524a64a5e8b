#pragma once

// Odoo search domains: the text a user types, such as
//   ['|', ('name', 'ilike', 'acme'), ('active', '=', True)]
// parsed into the nested list that Odoo's JSON-RPC interface takes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zun::searchdomain {

struct Value;

// A domain, a term or a list of values: lists and nested domains share one shape.
using List = std::vector<Value>;

// One value of a domain as it travels to Odoo: null, a boolean, an integer,
// a double, a string or a list.
struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List> data;

    Value() : data(nullptr) {}
    Value(std::nullptr_t) : data(nullptr) {}
    Value(bool b) : data(b) {}
    Value(int i) : data(std::int64_t{i}) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(List list) : data(std::move(list)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    bool is_bool() const { return std::holds_alternative<bool>(data); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(data); }
    bool is_double() const { return std::holds_alternative<double>(data); }
    bool is_string() const { return std::holds_alternative<std::string>(data); }
    bool is_list() const { return std::holds_alternative<List>(data); }

    bool as_bool() const { return std::get<bool>(data); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data); }
    double as_double() const { return std::get<double>(data); }
    const std::string& as_string() const { return std::get<std::string>(data); }
    const List& as_list() const { return std::get<List>(data); }
    List& as_list() { return std::get<List>(data); }

    friend bool operator==(const Value& a, const Value& b);
};

// The errors ParseDomain reports; compare with Error::is.
extern const Error ErrSyntax;               // "invalid syntax"
extern const Error ErrNotEnoughAndOrTerms;  // "not enough AND/OR terms"
extern const Error ErrNotEnoughNotTerms;    // "not enough NOT terms"

// Parses a domain text. Blank text, text that does not lex, text that does not
// start with "[", an empty domain and text followed by further tokens give the
// empty domain (which matches every record) and no error. A malformed domain
// gives ErrSyntax; a connector without enough operands gives one of the two
// arity errors.
Result<List> ParseDomain(std::string_view text);

// The field list of a read request: empty text gives no fields, any other text
// is split at every "," (pieces kept as they are, empty ones included).
std::vector<std::string> Fields(std::string_view field);

// Builds the domain from the arguments of DomainList: no argument gives the
// empty domain; a list as first argument is the domain (the rest is ignored);
// otherwise the arguments in order are the domain's elements.
List domainListOf(List args);

// Takes either one parsed domain or its elements one by one.
template <class... Domains>
List DomainList(Domains&&... domains) {
    List args;
    args.reserve(sizeof...(domains));
    (args.emplace_back(std::forward<Domains>(domains)), ...);
    return domainListOf(std::move(args));
}

// JSON text of a value: lists as arrays, null as null, integers as integers,
// doubles in their shortest exact decimal form, strings as UTF-8 with invalid
// bytes replaced by U+FFFD. Only a double that is not finite has no JSON form
// and fails.
Result<std::string> ToJSON(const Value& value);
Status AppendJSON(std::string& out, const Value& value);
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace zun::searchdomain
