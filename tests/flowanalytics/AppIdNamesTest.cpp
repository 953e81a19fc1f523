/*
 * Walks the application-id name table from end to end and checks the map over it, then checks the
 * lookup that turns an id into a name without its APP_ prefix.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "flowanalytics/AppIdNames.h"

namespace pyr::lumo {
namespace {

TEST(AppIdNames, TableCoversEveryIdOnceWithWellFormedUniqueNames) {
    ASSERT_EQ(kAppIdNameCount, 5362u);
    EXPECT_EQ(AppIdNameMap.size(), 5362u);
    const std::regex form("APP_[A-Z0-9_]{2,28}");
    std::set<std::string> names;
    int placeholders = 0;
    for (size_t i = 0; i < kAppIdNameCount; ++i) {
        const AppIdNameRow& row = kAppIdNameTable[i];
        // Ids start at -1, so row 0 holds id -1 and the last row, 5361, holds id 5360.
        EXPECT_EQ(row.id, static_cast<int>(i) - 1);
        EXPECT_TRUE(std::regex_match(row.name, form)) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << "repeated " << row.name;
        // A placeholder's name ends in its own id, as in APP_UNUSED27 for id 27.
        if (std::string(row.name) == "APP_UNUSED" + std::to_string(row.id)) {
            ++placeholders;
        }
        EXPECT_EQ(AppIdNameMap.at(row.id), row.name);  // the map points into the table, no copies
    }
    EXPECT_EQ(placeholders, 223);
}

TEST(AppIdNames, LookupCutsThePrefixAndAnswersUnknownOutsideTheTable) {
    // 5361 is the first id past the last row, and -2 the first one before row 0.
    const std::pair<int, const char*> cases[] = {
        {-1, "INVALID"},   {0, "UNUSED0"},    {27, "UNUSED27"}, {48, "GARP"},
        {5360, "SNMP_V3"}, {5361, "UNKNOWN"}, {-2, "UNKNOWN"},  {1 << 30, "UNKNOWN"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(GetAppIdName(id), name) << id;
    }
}

}  // namespace
}  // namespace pyr::lumo
