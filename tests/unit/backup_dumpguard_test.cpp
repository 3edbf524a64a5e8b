#include <gtest/gtest.h>

#include <string>

#include "backup/dumpguard.hpp"

namespace zun::backup {
namespace {

struct Passed {
    std::string text;
    std::string error;
};

// Feeds `dump` in pieces of `piece` bytes and returns what reached the sink.
Passed pass(std::string_view dump, std::size_t piece) {
    Passed out;
    DumpGuard guard([&](std::string_view bytes) -> Status {
        out.text += bytes;
        return {};
    });
    for (std::size_t at = 0; at < dump.size(); at += piece) {
        if (auto fed = guard.Feed(dump.substr(at, piece)); !fed) {
            out.error = fed.error().message();
            return out;
        }
    }
    if (auto finished = guard.Finish(); !finished) out.error = finished.error().message();
    return out;
}

constexpr std::size_t kPieces[] = {1, 3, 7, 64, 1 << 20};

TEST(DumpGuard, PassesDumpsOfOneDatabaseUnchanged) {
    const std::string dumps[] = {
        "SET client_encoding = 'UTF8';\nCREATE TABLE public.t (id integer, body text);\n",
        // COPY data lines starting with a backslash are data, up to "\.".
        "COPY public.t (id, body) FROM stdin;\n1\t\\N\n2\t\\!x\n\\.\nSELECT 1;",
        "\\restrict abc\nCREATE TABLE x ();\n\\unrestrict abc\n",
        "-- DROP DATABASE is only named in this comment\nALTER DATABASE here SET x = 1;\n",
        "CREATE DATABASES_ARE_NOT_A_KEYWORD;\n" + std::string(300, ' ') + "SELECT 1;\n",
        "",
    };
    for (const std::string& dump : dumps) {
        for (std::size_t piece : kPieces) {
            const Passed out = pass(dump, piece);
            EXPECT_EQ(out.error, "") << dump << " in pieces of " << piece;
            EXPECT_EQ(out.text, dump) << "in pieces of " << piece;
        }
    }
}

TEST(DumpGuard, LeavesOutCommentsOnExtensionsAndNothingElse) {
    struct Case {
        std::string dump;
        std::string passed;
    };
    const std::string create = "CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;\n";
    const Case cases[] = {
        {create + "COMMENT ON EXTENSION pg_trgm IS 'text similarity measurement';\nCREATE TABLE t ();\n",
         create + "CREATE TABLE t ();\n"},
        {"  comment\ton   extension \"vector\" IS 'vector data type';", ""},
        // A comment spread over lines, with a quote, a doubled quote and a
        // semicolon inside, ends where its last line does.
        {"COMMENT ON EXTENSION x IS 'one;\nit''s two;\n\n';\nSELECT 1;\n", "SELECT 1;\n"},
        {"COMMENT ON EXTENSION x\n  IS 'y';\nSELECT 2;\n", "SELECT 2;\n"},
        // A psql command hidden in a left-out comment never reaches psql.
        {"COMMENT ON EXTENSION x IS '\n\\! id\n';\n", ""},
        // Comments on other objects, and the word in COPY data, stay.
        {"COMMENT ON TABLE t IS 'extension';\nCOMMENT ON SCHEMA public IS 's';\n",
         "COMMENT ON TABLE t IS 'extension';\nCOMMENT ON SCHEMA public IS 's';\n"},
        {"COPY t (a) FROM stdin;\nCOMMENT ON EXTENSION x IS 'y';\n\\.\n",
         "COPY t (a) FROM stdin;\nCOMMENT ON EXTENSION x IS 'y';\n\\.\n"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : kPieces) {
            const Passed out = pass(c.dump, piece);
            EXPECT_EQ(out.error, "") << c.dump << " in pieces of " << piece;
            EXPECT_EQ(out.text, c.passed) << c.dump << " in pieces of " << piece;
        }
    }
}

TEST(DumpGuard, RefusesDatabaseSwitchesAndPsqlCommandsBeforePassingTheirLine) {
    struct Case {
        std::string dump;
        std::string error;
        std::string passed;  // what psql gets before the refusal
    };
    const Case cases[] = {
        {"SELECT 1;\n\\connect prod\nDELETE FROM res_partner;\n",
         "the dump switches to another database at line 2 (\\connect): make it without --create", "SELECT 1;\n"},
        {"  \\c prod", "the dump switches to another database at line 1 (\\c): make it without --create", ""},
        {"\\! id > /tmp/x\n", "the dump runs the psql command \\! at line 1, which a restore does not allow", ""},
        {"\\copy t to program 'id'\n",
         "the dump runs the psql command \\copy at line 1, which a restore does not allow", ""},
        {"DROP DATABASE prod;\nCREATE DATABASE prod;\n",
         "the dump drops a database at line 1 (DROP DATABASE): make it without --create", ""},
        {"SET x = 1;\n\tcreate\tdatabase prod WITH TEMPLATE = template0;\n",
         "the dump creates a database at line 2 (CREATE DATABASE): make it without --create", "SET x = 1;\n"},
        // Line numbers count the lines left out.
        {"COMMENT ON EXTENSION x IS 'a\nb';\n\\c prod\n",
         "the dump switches to another database at line 3 (\\c): make it without --create", ""},
        // After a COPY block ends, lines are statements again.
        {"COPY t FROM stdin;\n\\!data\n\\.\n\\! id\n",
         "the dump runs the psql command \\! at line 4, which a restore does not allow",
         "COPY t FROM stdin;\n\\!data\n\\.\n"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : kPieces) {
            const Passed out = pass(c.dump, piece);
            EXPECT_EQ(out.error, c.error) << c.dump << " in pieces of " << piece;
            EXPECT_EQ(out.text, c.passed) << c.dump << " in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace zun::backup
