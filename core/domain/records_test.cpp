#include "core/domain/records.h"

#include <gtest/gtest.h>

namespace kivora::domain {
namespace {

// NULL, a number and a text read into text fields, over a record that already
// holds values: a NULL empties the field (a plain text becomes "", an optional
// one absent), a number reads as its text, a text is moved in.
TEST(Records, TextFieldsTakeNullNumberAndText) {
  Rows rows{Row::fromJson(Json{{"id", "t1"},
                               {"type", nullptr},
                               {"status", 3},
                               {"light_driver", nullptr},
                               {"light_config", "{\"channel\":2}"},
                               {"name", nullptr}})};
  BilliardTable t;
  t.name = "Old name";
  t.lightDriver = "modbus";
  RowReader<BilliardTable> reader(BilliardTable::columnSetters());
  reader.read(t, rows[0]);
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.type, "");
  EXPECT_EQ(t.status, "3");
  EXPECT_EQ(t.name, "");
  EXPECT_FALSE(t.lightDriver.has_value());
  EXPECT_EQ(t.lightConfig, std::optional<std::string>("{\"channel\":2}"));

  // The same through a whole result, for a record read from scratch.
  auto tables = BilliardTable::fromRows(Rows{Row::fromJson(Json{{"id", "t2"}, {"light_driver", nullptr}})});
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].type, "standard");  // a column the result does not have keeps its default
  EXPECT_FALSE(tables[0].lightDriver.has_value());
}

}  // namespace
}  // namespace kivora::domain
