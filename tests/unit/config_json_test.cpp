#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/json.hpp"

namespace zun::config {
namespace {

TEST(Prettyprint, TwoSpaceIndentAndHtmlSafeEscapes) {
    nlohmann::ordered_json value;
    value["Name"] = "zun";
    value["Text"] = "a<b>&c \"quoted\"\n";
    value["EmbedFS"] = nlohmann::ordered_json::object();
    value["List"] = {1, 2};
    value["Flag"] = false;
    EXPECT_EQ(Prettyprint(value),
              "{\n"
              "  \"Name\": \"zun\",\n"
              "  \"Text\": \"a\\u003cb\\u003e\\u0026c \\\"quoted\\\"\\n\",\n"
              "  \"EmbedFS\": {},\n"
              "  \"List\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"Flag\": false\n"
              "}");
}

TEST(Prettyprint, KeysAreEscapedTooAndInvalidUtf8IsReplaced) {
    nlohmann::ordered_json value;
    value["<key>"] = std::string("bad \xff byte");
    value["sep"] = "line\u2028para\u2029";
    EXPECT_EQ(Prettyprint(value),
              "{\n  \"\\u003ckey\\u003e\": \"bad \xef\xbf\xbd byte\",\n"
              "  \"sep\": \"line\\u2028para\\u2029\"\n}");
}

ZunConf sample() {
    ZunConf conf;
    conf.Database = {"db", 5432, "odoo", "quirtzel", "quirtzel", 18, "pgdg-trixie"};
    conf.Dirs = {"/home/u/workspace/repos/odoo", "/home/u/workspace/odoo"};
    conf.Backup = {"b2", "", "", "", ""};
    conf.Incus = {"/var/lib/incus/unix.socket", "unix", "http://localhost", 25, "2GiB", "", "", ""};
    conf.System = {"local", "id_rsa"};
    return conf;
}

TEST(ZunConfJSON, KeysInRecordOrderWithSecretsMasked) {
    EXPECT_EQ(Prettyprint(ZunConfJSON(sample())),
              R"({
  "database": {
    "host": "db",
    "port": 5432,
    "username": "odoo",
    "password": "********",
    "pg_password": "********",
    "version": 18,
    "image": "pgdg-trixie"
  },
  "dirs": {
    "repo": "/home/u/workspace/repos/odoo",
    "project": "/home/u/workspace/odoo"
  },
  "backup": {
    "type": "b2",
    "endpoint": "",
    "access_key": "",
    "secret_key": "",
    "bucket": ""
  },
  "incus": {
    "socket": "/var/lib/incus/unix.socket",
    "type": "unix",
    "url": "http://localhost",
    "limit_cpu_allowance": 25,
    "limit_memory": "2GiB"
  },
  "system": {
    "domain": "local",
    "ssh_key": "id_rsa"
  }
})");
}

TEST(ZunConfJSON, MaskingDependsOnlyOnEmptiness) {
    ZunConf conf = sample();
    conf.Database.Password = "";
    conf.Backup.AccessKey = "AKIA-long-key-value";
    conf.Backup.SecretKey = "x";
    const auto json = ZunConfJSON(conf);
    EXPECT_EQ(json["database"]["password"], "");
    EXPECT_EQ(json["database"]["pg_password"], "********");
    EXPECT_EQ(json["backup"]["access_key"], "********");
    EXPECT_EQ(json["backup"]["secret_key"], "********");
    EXPECT_EQ(ZunConfJSONUnmasked(conf)["backup"]["access_key"], "AKIA-long-key-value");
}

}  // namespace
}  // namespace zun::config

namespace zun::config {
namespace {

std::string encoded(const nlohmann::json& value) {
    auto text = EncodeIndented(value);
    return text ? *text : "<error: " + text.error().message() + ">";
}

TEST(EncodeIndented, RecordsSortedIndentedAndHtmlSafe) {
    auto records = nlohmann::json::parse(R"([{"name":"A<B>&C","id":7,"active":true,"email":null,"tags":[]},
                                             {"id":8,"Zeta":{},"comment":"line\nnext\t\"q\" \\"}])");
    EXPECT_EQ(encoded(records),
              "[\n"
              "  {\n"
              "    \"active\": true,\n"
              "    \"email\": null,\n"
              "    \"id\": 7,\n"
              "    \"name\": \"A\\u003cB\\u003e\\u0026C\",\n"
              "    \"tags\": []\n"
              "  },\n"
              "  {\n"
              "    \"Zeta\": {},\n"
              "    \"comment\": \"line\\nnext\\t\\\"q\\\" \\\\\",\n"
              "    \"id\": 8\n"
              "  }\n"
              "]");
}

TEST(EncodeIndented, NumbersInShortestForm) {
    struct Case {
        nlohmann::json value;
        std::string text;
    } cases[] = {
        {5.0, "5"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {123456789012345678, "123456789012345678"},
        {18446744073709551615ull, "18446744073709551615"},
        {0.0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.text) << c.value.dump();
    EXPECT_FALSE(EncodeIndented(nlohmann::json(std::nan(""))));
}

TEST(EncodeIndented, StringEscapesAndInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff!", "\"bad\\ufffd!\""},
        {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(nlohmann::json(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace zun::config
