#include "odoo/fingerprints.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class AddonFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDir("zun-fingerprints");
        ASSERT_FALSE(root_.empty());
        addons_ = root_ / "addons";
        write(addons_ / "sale_x/__manifest__.py", "{'name': 'X', 'depends': ['sale']}\n");
        write(addons_ / "sale_x/models/order.py", "class Order: pass\n");
        write(addons_ / "stock_y/__manifest__.py", "{'name': 'Y'}\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string print(const std::string& name) {
        auto value = AddonFingerprint(addons_ / name);
        EXPECT_TRUE(value) << value.error().message();
        return value ? *value : "";
    }

    fs::path root_;
    fs::path addons_;
};

TEST_F(AddonFolder, ChangesWithWhatOdooReads) {
    const std::string before = print("sale_x");
    EXPECT_EQ(before.size(), 64U);
    EXPECT_EQ(print("sale_x"), before);

    struct Case {
        const char* what;
        void (*change)(const fs::path&);
    };
    const Case cases[] = {
        {"content", [](const fs::path& a) { write(a / "models/order.py", "class Order: passed\n"); }},
        {"new file", [](const fs::path& a) { write(a / "views/order.xml", "<odoo/>"); }},
        {"renamed file", [](const fs::path& a) { fs::rename(a / "models/order.py", a / "models/orders.py"); }},
        // The same bytes split differently between two files.
        {"bytes moved between files",
         [](const fs::path& a) {
             write(a / "models/order.py", "class Order:");
             write(a / "models/z.py", " pass\n");
         }},
        {"link", [](const fs::path& a) { fs::create_symlink("models/order.py", a / "order_link.py"); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(addons_ / "sale_x");
        write(addons_ / "sale_x/__manifest__.py", "{'name': 'X', 'depends': ['sale']}\n");
        write(addons_ / "sale_x/models/order.py", "class Order: pass\n");
        ASSERT_EQ(print("sale_x"), before);
        c.change(addons_ / "sale_x");
        EXPECT_NE(print("sale_x"), before) << c.what;
    }
}

TEST_F(AddonFolder, IgnoresWhatOdooNeverReads) {
    const std::string before = print("sale_x");
    write(addons_ / "sale_x/models/__pycache__/order.cpython-311.pyc", "compiled");
    write(addons_ / "sale_x/models/order.pyc", "compiled");
    write(addons_ / "sale_x/.git/HEAD", "ref: refs/heads/main\n");
    write(addons_ / "sale_x/models/.order.py.swp", "swap");
    write(addons_ / "sale_x/models/order.py~", "backup");
    EXPECT_EQ(print("sale_x"), before);
}

TEST_F(AddonFolder, ChangedAddonsAgainstTheRecord) {
    auto current = CurrentFingerprints(addons_);
    ASSERT_TRUE(current) << current.error().message();
    // A folder without a manifest is no add-on.
    write(addons_ / "notes/README.md", "hello");
    auto again = CurrentFingerprints(addons_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *current);
    EXPECT_EQ(current->size(), 2U);

    const fs::path file = FingerprintFile(root_);
    auto none = LoadFingerprints(file);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(ChangedAddons(*current, *none), (std::vector<std::string>{"sale_x", "stock_y"}));

    // Recording one add-on leaves the other changed; a later record of the
    // other keeps the first.
    ASSERT_TRUE(RecordFingerprints(root_, file, {{"sale_x", current->at("sale_x")}}));
    auto recorded = LoadFingerprints(file);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(ChangedAddons(*current, *recorded), (std::vector<std::string>{"stock_y"}));
    ASSERT_TRUE(RecordFingerprints(root_, file, {{"stock_y", current->at("stock_y")}}));
    recorded = LoadFingerprints(file);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(ChangedAddons(*current, *recorded).empty());

    write(addons_ / "stock_y/data/y.xml", "<odoo/>");
    auto edited = CurrentFingerprints(addons_);
    ASSERT_TRUE(edited);
    EXPECT_EQ(ChangedAddons(*edited, *recorded), (std::vector<std::string>{"stock_y"}));
}

TEST_F(AddonFolder, MissingFolderHoldsNoAddonAndABadRecordIsNamed) {
    auto none = CurrentFingerprints(root_ / "nothing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const fs::path file = FingerprintFile(root_);
    for (const char* text : {"[1, 2]", "{\"sale_x\": 3}", "not json"}) {
        write(file, text);
        auto read = LoadFingerprints(file);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().message().find(file.string()), std::string::npos) << read.error().message();
        EXPECT_FALSE(RecordFingerprints(root_, file, {{"sale_x", "x"}})) << text;
    }
}

}  // namespace
}  // namespace zun::odoo
