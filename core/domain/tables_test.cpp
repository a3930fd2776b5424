// The floor's order of tables: names as people count them, and the order the
// operator drags into place, kept in the sort orders every device reads.
#include "core/domain/tables.h"

#include <gtest/gtest.h>

#include "core/domain/testing/domain_fixture.h"
#include "core/platform/testing/sqlite.h"

namespace kivora::domain {
namespace {

using testing::DomainFixture;

TEST(NaturalOrder, NumbersInNamesCompareByValue) {
  const std::pair<const char*, const char*> before[] = {
      {"Table 2", "Table 10"},
      {"Table 9", "Table 10"},
      {"Table 2", "Table 02"},
      {"Pool 1", "Pool 1a"},
      {"A", "B"},
      {"Pool", "Pool 1"},
      {"1", "10"},
      {"Table 10b", "Table 11"},
      {"", "Table"},
      {"Table 007", "Table 8"},
  };
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(naturalLess(a, b)) << a << " < " << b;
    EXPECT_FALSE(naturalLess(b, a)) << b << " !< " << a;
  }
  EXPECT_FALSE(naturalLess("Table 3", "Table 3"));
}

struct Order : DomainFixture {
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto tables = listTables(ctx(), kBusiness);
    for (const auto& t : *tables) out.push_back(t.name);
    return out;
  }
};

TEST_F(Order, TheFloorCountsNamesAndKeepsWhatTheOperatorMoved) {
  signIn();
  for (const char* name : {"Table 10", "Table 2", "Table 1", "VIP"})
    ASSERT_TRUE(createTable(ctx(), kBusiness, name).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"Table 1", "Table 2", "Table 10", "VIP"}));

  // VIP to the front: every table gets its place, one unit of work, only what changed is sent.
  const std::string vip = (*listTables(ctx(), kBusiness))[3].id;
  const size_t before = sync.pendingCount();
  ASSERT_TRUE(moveTable(ctx(), kBusiness, vip, 0).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"VIP", "Table 1", "Table 2", "Table 10"}));
  EXPECT_EQ(sync.pendingCount(), before + 3);  // VIP already stood at 0

  // Past the end is the end; moving to where it is writes nothing.
  ASSERT_TRUE(moveTable(ctx(), kBusiness, vip, 99).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"Table 1", "Table 2", "Table 10", "VIP"}));
  const size_t settled = sync.pendingCount();
  ASSERT_TRUE(moveTable(ctx(), kBusiness, vip, 3).ok());
  EXPECT_EQ(sync.pendingCount(), settled);
  EXPECT_FALSE(moveTable(ctx(), kBusiness, "no-such-table", 0).ok());
}

}  // namespace
}  // namespace kivora::domain
