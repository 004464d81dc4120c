// A column is looked for in the table itself: present, absent, an odd name, and a missing
// table that is an error rather than "no such column".
#include <gtest/gtest.h>

#include "platform/db/column_exists.h"
#include "support/test_db.h"

namespace {

class ColumnExists : public testsupport::DBTest {};

}  // namespace

TEST_F(ColumnExists, PresentAbsentQuotedAndMissingTable) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE t (id INT, `odd``name` INT, `select` INT)"));
  const struct {
    const char* column;
    bool want;
  } cases[] = {{"id", true}, {"ID", true}, {"odd`name", true}, {"select", true}, {"absent", false}, {"odd", false}};
  for (const auto& c : cases) {
    auto r = platform::db::columnExists(db(), "t", c.column);
    ASSERT_TRUE(r.has_value()) << c.column << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.column;
  }
  auto missing = platform::db::columnExists(db(), "no_such_table", "id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("1146"), std::string::npos) << missing.error().message;
}
