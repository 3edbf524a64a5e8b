#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "searchdomain/domain.hpp"
#include "searchdomain/lexer.hpp"

namespace sd = zun::searchdomain;

namespace {

enum class Outcome { Parsed, Empty, Syntax, AndOr, Not };

struct DomainCase {
    const char* name;
    std::string text;
    Outcome outcome;
    const char* json = "";  // expected result for Outcome::Parsed
};

std::string json(const sd::Value& value) {
    auto text = sd::ToJSON(value);
    return text ? *text : "<" + text.error().message() + ">";
}

const DomainCase domainCases[] = {
    // Texts that mean "no filter".
    {"empty text", "", Outcome::Empty},
    {"blank text", " \t\n ", Outcome::Empty},
    {"empty brackets", "[]", Outcome::Empty},
    {"empty parentheses", "[()]", Outcome::Empty},
    {"blank inside", "[ ( ) ]", Outcome::Empty},
    {"unknown keyword", "[('active','=',TRUE)]", Outcome::Empty},
    {"unterminated string", "[('name','=','x)]", Outcome::Empty},
    {"backslash at the very end", "[('name','=','x\\", Outcome::Empty},
    {"number after the domain", "[('a','=',1)] 5", Outcome::Empty},
    {"bracket after the domain", "[('a','=',1)]]", Outcome::Empty},
    {"parenthesis first", "('a','=',1)", Outcome::Empty},
    {"plain word", "name", Outcome::Empty},
    {"dot without fraction", "[('a','=',1.)]", Outcome::Empty},
    {"lone minus", "[('a','=',-)]", Outcome::Empty},
    {"exponent", "[('a','=',1e5)]", Outcome::Empty},
    {"leading plus", "[('a','=',+1)]", Outcome::Empty},
    {"leading dot", "[('a','=',.5)]", Outcome::Empty},
    {"unknown character", "[('a','=',1)];", Outcome::Empty},
    {"non-ASCII letter", "[('a','=',Trüe)]", Outcome::Empty},
    {"digit then unknown character", "[('a','=',1%)]", Outcome::Empty},

    // Terms and connectors.
    {"one term", "[('name','=','x')]", Outcome::Parsed, R"([["name","=","x"]])"},
    {"surrounding blanks", "  \n[ ( 'name' , '=' , 'x' ) ]\t ", Outcome::Parsed, R"([["name","=","x"]])"},
    {"unicode blanks", "\u00a0[('a','=',1)]\u3000", Outcome::Parsed, R"([["a","=",1]])"},
    {"double quotes", R"([("name","ilike","acme")])", Outcome::Parsed, R"([["name","ilike","acme"]])"},
    {"empty field name", "[('','=',1)]", Outcome::Parsed, R"([["","=",1]])"},
    {"or of two terms", "['|',('a','=',1),('b','=',2)]", Outcome::Parsed, R"(["|",["a","=",1],["b","=",2]])"},
    {"and with a third term", "['&',('a','=',1),('b','=',2),('c','=',3)]", Outcome::Parsed,
     R"(["&",["a","=",1],["b","=",2],["c","=",3]])"},
    {"not of not", "['!','!',('a','=',1)]", Outcome::Parsed, R"(["!","!",["a","=",1]])"},
    {"nested connectors", "['|','&',('a','=',1),('b','=',2),'!',('c','=',3)]", Outcome::Parsed,
     R"(["|","&",["a","=",1],["b","=",2],"!",["c","=",3]])"},
    {"or missing an operand", "['|',('a','=',1)]", Outcome::AndOr},
    {"lone not", "['!']", Outcome::Not},
    {"lone and", "['&']", Outcome::AndOr},
    {"and after the terms", "[('a','=',1),'|']", Outcome::AndOr},
    {"not inside and, and short", "['&','!',('a','=',1)]", Outcome::AndOr},
    {"innermost connector decides", "['!','&',('a','=',1)]", Outcome::AndOr},
    {"not as last operand", "['&',('a','=',1),'!']", Outcome::Not},
    {"every operator",
     "[('a','=',1),('a','!=',1),('a','>',1),('a','>=',1),('a','<',1),('a','<=',1),('a','=?',1),"
     "('a','like',1),('a','not like',1),('a','ilike',1),('a','not ilike',1),('a','=like',1),"
     "('a','=ilike',1),('a','in',1),('a','not in',1),('a','child_of',1),('a','parent_of',1),"
     "('a','any',1),('a','not any',1)]",
     Outcome::Parsed,
     R"([["a","=",1],["a","!=",1],["a",">",1],["a",">=",1],["a","<",1],["a","<=",1],["a","=?",1],)"
     R"(["a","like",1],["a","not like",1],["a","ilike",1],["a","not ilike",1],["a","=like",1],)"
     R"(["a","=ilike",1],["a","in",1],["a","not in",1],["a","child_of",1],["a","parent_of",1],)"
     R"(["a","any",1],["a","not any",1]])"},

    // Trailing commas.
    {"trailing comma after an item", "[('a','=',1),]", Outcome::Parsed, R"([["a","=",1]])"},
    {"trailing comma in a list", "[('a','in',[1,2,])]", Outcome::Parsed, R"([["a","in",[1,2]]])"},
    {"trailing comma in a term", "[('a','=',1,)]", Outcome::Syntax},
    {"two trailing commas", "[('a','=',1),,]", Outcome::Syntax},
    {"only a comma", "[,]", Outcome::Syntax},
    {"only a comma in a list", "[('a','in',[,])]", Outcome::Syntax},

    // Malformed domains.
    {"unknown operator", "[('a','==',1)]", Outcome::Syntax},
    {"operator in upper case", "[('a','LIKE','x')]", Outcome::Syntax},
    {"tuple as value", "[('a','=',(1,2))]", Outcome::Syntax},
    {"term in brackets", "[['a','=',1]]", Outcome::Syntax},
    {"term of two elements", "[('a','=')]", Outcome::Syntax},
    {"term of four elements", "[('a','=',1,2)]", Outcome::Syntax},
    {"field name not a string", "[(1,'=',1)]", Outcome::Syntax},
    {"bare string item", "['a']", Outcome::Syntax},
    {"two-character connector", "['&&',('a','=',1),('b','=',2)]", Outcome::Syntax},
    {"missing closing bracket", "[('a','=',1)", Outcome::Syntax},
    {"missing comma between items", "[('a','=',1) ('b','=',2)]", Outcome::Syntax},
    {"unclosed list value", "[('a','in',[1,2)]", Outcome::Syntax},
    {"integer too large", "[('a','=',9223372036854775808)]", Outcome::Syntax},
    {"non-ASCII digits", "[('a','=',\u0663)]", Outcome::Syntax},
    {"fraction too large", "[('a','=',1" + std::string(400, '0') + ".5)]", Outcome::Syntax},
    {"ASCII digit then non-ASCII digit", "[('a','=',1\u0663)]", Outcome::Syntax},

    // Values.
    {"value kinds", "[('x','in',[1,2.5,'a',None,True])]", Outcome::Parsed, R"([["x","in",[1,2.5,"a",null,true]]])"},
    {"keywords in lower case", "[('a','=',true),('b','=',false),('c','=',none)]", Outcome::Parsed,
     R"([["a","=",true],["b","=",false],["c","=",null]])"},
    {"numbers", "[('a','=',-5),('b','=',3.25),('c','=',-0.5),('d','=',007)]", Outcome::Parsed,
     R"([["a","=",-5],["b","=",3.25],["c","=",-0.5],["d","=",7]])"},
    {"fraction too small rounds to zero",
     "[('a','=',0." + std::string(400, '0') + "1),('b','=',-0." + std::string(400, '0') + "1)]", Outcome::Parsed,
     R"([["a","=",0],["b","=",-0]])"},
    {"largest integer", "[('a','=',9223372036854775807),('b','=',-9223372036854775808)]", Outcome::Parsed,
     R"([["a","=",9223372036854775807],["b","=",-9223372036854775808]])"},
    {"nested domain", "[('partner_id','any',[('name','ilike','a')])]", Outcome::Parsed,
     R"([["partner_id","any",[["name","ilike","a"]]]])"},
    {"nested domain is not validated", "[('a','any',['|',('b','=',1)])]", Outcome::Parsed,
     R"([["a","any",["|",["b","=",1]]]])"},
    {"connector strings as a plain list", "[('a','in',['|','x'])]", Outcome::Parsed, R"([["a","in",["|","x"]]])"},
    {"empty list", "[('a','in',[])]", Outcome::Parsed, R"([["a","in",[]]])"},
    {"empty nested domain", "[('a','any',[()])]", Outcome::Parsed, R"([["a","any",[]]])"},
    {"list of lists", "[('a','in',[[1],[2,[3]]])]", Outcome::Parsed, R"([["a","in",[[1],[2,[3]]]]])"},
    {"escaped single quote", R"([('a','=','\'')])", Outcome::Parsed, R"([["a","=","'"]])"},
    {"escaped double quote", R"([('a','=',"\"")])", Outcome::Parsed, R"([["a","=","\""]])"},
    {"other quote unescaped", R"([("a","=","it's"),('b','=','say "hi"')])", Outcome::Parsed,
     R"([["a","=","it's"],["b","=","say \"hi\""]])"},
    {"backslash n stays two characters", R"([('a','=','a\nb')])", Outcome::Parsed, R"([["a","=","a\\nb"]])"},
    {"escaped backslash", R"([('a','=','a\\b')])", Outcome::Parsed, R"([["a","=","a\\b"]])"},
    {"line break inside a string", "[('a','=','x\ny')]", Outcome::Parsed, R"([["a","=","x\ny"]])"},
    {"non-ASCII text", "[('name','ilike','Müller ✓')]", Outcome::Parsed, R"([["name","ilike","Müller ✓"]])"},
};

class ParseDomainTest : public testing::TestWithParam<DomainCase> {};

TEST_P(ParseDomainTest, GivesTheExpectedResult) {
    const DomainCase& c = GetParam();
    auto result = sd::ParseDomain(c.text);
    switch (c.outcome) {
        case Outcome::Parsed:
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(json(sd::Value(*result)), c.json);
            break;
        case Outcome::Empty:
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_TRUE(result->empty()) << json(sd::Value(*result));
            break;
        case Outcome::Syntax:
            ASSERT_FALSE(result.has_value()) << json(sd::Value(*result));
            EXPECT_TRUE(result.error().is(sd::ErrSyntax));
            EXPECT_EQ(result.error().message(), "invalid syntax");
            break;
        case Outcome::AndOr:
            ASSERT_FALSE(result.has_value()) << json(sd::Value(*result));
            EXPECT_TRUE(result.error().is(sd::ErrNotEnoughAndOrTerms));
            EXPECT_EQ(result.error().message(), "not enough AND/OR terms");
            break;
        case Outcome::Not:
            ASSERT_FALSE(result.has_value()) << json(sd::Value(*result));
            EXPECT_TRUE(result.error().is(sd::ErrNotEnoughNotTerms));
            EXPECT_EQ(result.error().message(), "not enough NOT terms");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Domains, ParseDomainTest, testing::ValuesIn(domainCases),
                         [](const testing::TestParamInfo<DomainCase>& param) {
                             std::string name;
                             for (char c : std::string(param.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(ParseDomain, ValuesKeepTheirKinds) {
    auto result = sd::ParseDomain("[('x','in',[1,2.5,'a',None,True,False])]");
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    const sd::List& term = (*result)[0].as_list();
    ASSERT_EQ(term.size(), 3u);
    const sd::List& values = term[2].as_list();
    ASSERT_EQ(values.size(), 6u);
    EXPECT_TRUE(values[0].is_int());
    EXPECT_EQ(values[0].as_int(), 1);
    EXPECT_TRUE(values[1].is_double());
    EXPECT_EQ(values[1].as_double(), 2.5);
    EXPECT_EQ(values[2], sd::Value("a"));
    EXPECT_TRUE(values[3].is_null());
    EXPECT_EQ(values[4], sd::Value(true));
    EXPECT_EQ(values[5], sd::Value(false));
}

TEST(ParseDomain, DeepNestingIsRefusedWithoutCrashing) {
    auto nested = [](int depth) {
        return "[('a','in'," + std::string(static_cast<std::size_t>(depth), '[') + "1" +
               std::string(static_cast<std::size_t>(depth), ']') + ")]";
    };
    auto ok = sd::ParseDomain(nested(100));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->size(), 1u);

    auto deep = sd::ParseDomain(nested(100000));
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().is(sd::ErrSyntax));

    std::string domains = "[";
    for (int i = 0; i < 50000; ++i) domains += "('a','any',[";
    auto deepDomains = sd::ParseDomain(domains);
    ASSERT_FALSE(deepDomains.has_value());
    EXPECT_TRUE(deepDomains.error().is(sd::ErrSyntax));
}

TEST(ParseDomain, LongConnectorChainsAreValidated) {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) text += "'!',";
    auto missing = sd::ParseDomain(text + "]");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(sd::ErrNotEnoughNotTerms));

    auto complete = sd::ParseDomain(text + "('a','=',1)]");
    ASSERT_TRUE(complete.has_value()) << complete.error().message();
    EXPECT_EQ(complete->size(), 200001u);
}

TEST(Lexer, TokensCarryKindTextAndCodePointPosition) {
    auto tokens = sd::newLexer("[ ('ü', \"=\", -1.5) ,True]").tokenize();
    ASSERT_TRUE(tokens.has_value());
    using T = sd::tokenType;
    const std::vector<sd::token> expected{
        {T::tokLBracket, "", 0}, {T::tokLParen, "", 2},    {T::tokString, "ü", 3},    {T::tokComma, "", 6},
        {T::tokString, "=", 8},  {T::tokComma, "", 11},    {T::tokFloat, "-1.5", 13}, {T::tokRParen, "", 17},
        {T::tokComma, "", 19},   {T::tokTrue, "True", 20}, {T::tokRBracket, "", 24},  {T::tokEOF, "", 25},
    };
    EXPECT_EQ(*tokens, expected);
}

TEST(Fields, SplitsAtEveryCommaWithoutTrimming) {
    using V = std::vector<std::string>;
    EXPECT_EQ(sd::Fields(""), V{});
    EXPECT_EQ(sd::Fields("name"), V{"name"});
    EXPECT_EQ(sd::Fields("name,email"), (V{"name", "email"}));
    EXPECT_EQ(sd::Fields("name, email"), (V{"name", " email"}));
    EXPECT_EQ(sd::Fields("a,,b,"), (V{"a", "", "b", ""}));
    EXPECT_EQ(sd::Fields(","), (V{"", ""}));
}

TEST(DomainList, TakesOneDomainOrItsElements) {
    const sd::List term1{"a", "=", 1};
    const sd::List term2{"b", "=", 2};
    const sd::List domain{"|", term1, term2};

    EXPECT_EQ(sd::DomainList(), sd::List{});
    EXPECT_EQ(sd::DomainList(domain), domain);
    EXPECT_EQ(sd::DomainList(domain, "ignored"), domain);
    EXPECT_EQ(sd::DomainList("|", term1, term2), domain);
    EXPECT_EQ(sd::DomainList(sd::List{}), sd::List{});
}

TEST(ToJSON, WritesNumbersAndStringsExactly) {
    struct Case {
        sd::Value value;
        const char* text;
    };
    const Case cases[] = {
        {sd::Value(1.0), "1"},
        {sd::Value(0.1), "0.1"},
        {sd::Value(-0.0), "-0"},
        {sd::Value(1e20), "100000000000000000000"},
        {sd::Value(1e21), "1e+21"},
        {sd::Value(1e-7), "1e-7"},
        {sd::Value(1.5e-300), "1.5e-300"},
        {sd::Value(0.000001), "0.000001"},
        {sd::Value(1.0 / 3.0), "0.3333333333333333"},
        {sd::Value(std::int64_t{-42}), "-42"},
        {sd::Value("<a & b>"), R"("<a & b>")"},
        {sd::Value("tab\tquote\"back\\slash\x01"), R"("tab\tquote\"back\\slash\u0001")"},
        {sd::Value(std::string("bad\xff")), R"("bad�")"},
        {sd::Value(sd::List{}), "[]"},
        {sd::Value(sd::List{nullptr, true, "x", sd::List{2}}), R"([null,true,"x",[2]])"},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.value), c.text);

    auto nan = sd::ToJSON(sd::Value(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(nan.has_value());
}

}  // namespace
