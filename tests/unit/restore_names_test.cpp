// Database names the restore machinery makes, and how it recognises them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "restore/names.hpp"

namespace zun::restore {
namespace {

TEST(UniqueDatabaseNames, AreShortSafeAndRecognised) {
    const std::string longBase(80, 'x');
    for (const std::string& base :
         {std::string("shop"), std::string("shop-local \"quoted\""), std::string(), longBase}) {
        const std::string name = UniqueDatabaseName(base, "restore");
        EXPECT_LE(name.size(), 63u) << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
                  std::string::npos)
            << name;
        EXPECT_TRUE(IsUniqueDatabaseName(name, base, "restore")) << name;
        EXPECT_FALSE(IsUniqueDatabaseName(name, base, "old")) << name;
        EXPECT_FALSE(IsUniqueDatabaseName(name, "other" + base, "restore")) << name;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) seen.insert(UniqueDatabaseName("shop", "snap"));
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UniqueDatabaseNames, OtherNamesAreNotTakenForThem) {
    for (const char* name :
         {"shop", "shop_restore_", "shop_restore_0123456789a", "shop_restore_0123456789abc",
          "shop_restore_0123456789AB", "shop_restore_0123456789ag", "xshop_restore_0123456789ab", "victim"}) {
        EXPECT_FALSE(IsUniqueDatabaseName(name, "shop", "restore")) << name;
    }
    EXPECT_TRUE(IsUniqueDatabaseName("shop_restore_0123456789ab", "shop", "restore"));
}

}  // namespace
}  // namespace zun::restore
