// The announcements store against a real database: cleaning, limits, publication times
// and the lists' paging.
#include <gtest/gtest.h>

#include "admin/announcements.h"
#include "core/database.h"
#include "support/test_db.h"

namespace {

// The announcement functions are called without a database argument, so the fixture points the
// process-wide one at the test database around each test.
class Announcements : public testsupport::SchemaDBTest {
 protected:
  void SetUp() override {
    SchemaDBTest::SetUp();
    if (tdb) core::setProcessDB(tdb->shared());
  }
  // Clears the process-wide pointer so that it does not outlive the test that set it.
  void TearDown() override { core::setProcessDB(nullptr); }

  // Id 0 inserts a new row and any other id updates that row. A refused save records a failure and
  // returns 0, which is why callers can wrap it in ASSERT_TRUE. The 7 is the user id that
  // created_by is checked against later.
  int64_t save(const std::string& title, int status = 1, bool nav = false, int sort = 0, int64_t id = 0) {
    auto r = admin::SaveAnnouncementAdmin(id, 7, nav, "", sort, status, title, "<p>body</p>");
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(0);
  }
  // The column name is pasted into the SQL text, since a placeholder can only carry a value;
  // callers pass literals. A query without a value gives -1, which differs from a stored 0.
  int64_t column(int64_t id, const char* col) {
    auto v = db().GetOnePrepared(std::string("SELECT ") + col + " FROM tl_announcements WHERE id = ?", {id});
    return v ? platform::db::toInt64(*v) : -1;
  }
};

TEST_F(Announcements, SavesCleanTitlesBodiesAndColoursOrRefuseThem) {
  struct Case {
    std::string title;
    std::string body;
    const char* err;         // nullptr: saved
    std::string wantTitle;
  };
  // Each of these characters takes 3 bytes in UTF-8, so the string has 750 bytes. The expected
  // title keeps 600 bytes, that is 200 whole characters, which shows the cut counts characters and
  // does not split one.
  const std::string cjk250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "告";
    return s;
  }();
  // Tags written out vanish from a title, while an entity-encoded tag comes back as literal text,
  // so decoding has to come after stripping. The two long bodies sit on either side of the limit:
  // the p tags take 7 bytes, giving 200000 bytes (saved) and 200001 (refused).
  const Case cases[] = {
      {" <b>News</b> &amp; more ", "<p>x</p>", nullptr, "News & more"},
      {"<b></b><i> </i>", "<p>x</p>", "标题不能为空", ""},
      {cjk250, "<p>x</p>", nullptr, cjk250.substr(0, 600)},
      {"&lt;img src=x onerror=alert(1)&gt;", "<p>x</p>", nullptr, "<img src=x onerror=alert(1)>"},
      {"t", "<p> </p>", "正文不能为空", ""},
      {"t", "<script>x()</script>", "正文不能为空", ""},  // the script goes with its code
      {"t", "<style>p{}</style><p>x</p>", nullptr, "t"},
      {"t", "<p>" + std::string(200000 - 7, 'b') + "</p>", nullptr, "t"},
      {"t", "<p>" + std::string(200000 - 6, 'b') + "</p>", "正文过长", ""},
  };
  for (const auto& c : cases) {
    auto r = admin::SaveAnnouncementAdmin(0, 1, false, "", 0, 1, c.title, c.body);
    if (c.err) {
      ASSERT_FALSE(r) << c.title.substr(0, 40);
      EXPECT_EQ(r.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    auto row = admin::GetAnnouncementAdmin(*r);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, c.wantTitle);
  }
  struct Color {
    const char* in;
    const char* want;
  };
  // Accepted are # plus 3 or 6 hex digits, after trimming and in lower case; anything else becomes
  // an empty colour instead of an error.
  for (const Color& c : {Color{" #A1B2C3 ", "#a1b2c3"}, Color{"#ABC", "#abc"}, Color{"a1b2c3", ""}, Color{"#abcd", ""},
                         Color{"red", ""}})
    EXPECT_EQ(admin::NormalizeNavTextColor(c.in), c.want) << c.in;
}

TEST_F(Announcements, PublishedAtIsTheFirstPublication) {
  int64_t id = save("draft", 0);
  EXPECT_EQ(column(id, "published_at"), 0);
  EXPECT_EQ(admin::GetAnnouncementPublic(id).error().message, "not found");
  // Publishing sets it; unpublishing and publishing again keep it (a fixed value shows that).
  ASSERT_TRUE(save("published", 1, false, 0, id));
  EXPECT_GT(column(id, "published_at"), 0);
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_announcements SET published_at = 1000 WHERE id = ?", {id}));
  ASSERT_TRUE(save("hidden", 2, false, 0, id));  // any status but 1 is a draft
  EXPECT_EQ(column(id, "status"), 0);
  ASSERT_TRUE(save("again", 1, false, 0, id));
  EXPECT_EQ(column(id, "published_at"), 1000);
  EXPECT_EQ(column(id, "created_by"), 7);

  ASSERT_TRUE(admin::DeleteAnnouncementAdmin(id));
  // Deleting a row that is already gone still succeeds, whereas saving to its id is refused as not
  // found.
  EXPECT_TRUE(admin::DeleteAnnouncementAdmin(id));
  EXPECT_EQ(admin::SaveAnnouncementAdmin(id, 7, false, "", 0, 1, "t", "<p>b</p>").error().message, "not found");
  EXPECT_EQ(admin::DeleteAnnouncementAdmin(0).error().message, "invalid id");
}

TEST_F(Announcements, ListsClampTheirLimitsAndPage) {
  for (int i = 1; i <= 26; ++i) save("n" + std::to_string(i), 1, true, 100 - i);
  // A published navigation row with a blank title shows on the public list only.
  ASSERT_TRUE(db().InsertPrepared(
      "INSERT INTO tl_announcements (show_in_nav, sort_order, status, title, body, published_at) "
      "VALUES (1, 1000, 1, ' ', '<p>b</p>', 1)"));
  // With sort order -50 this draft would lead the navigation list if drafts were let in.
  save("draft", 0, true, -50);

  struct Nav {
    int limit;
    std::size_t want;
  };
  // A limit outside 1 to 20 falls back to 8 and is not cut to the nearest bound: 21 gives 8 rows,
  // not 20.
  for (const Nav& n : {Nav{0, 8}, Nav{-1, 8}, Nav{21, 8}, Nav{20, 20}, Nav{3, 3}}) {
    auto list = admin::ListAnnouncementsNav(n.limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), n.want) << n.limit;
  }
  EXPECT_EQ(admin::ListAnnouncementsNav(20)->front().Title, "n26");  // lowest sort order first

  // Page 0 is read as the first page. The total is 26 saved rows plus the blank-titled one, so 25
  // go on page one and 2 on page two. The draft raises only the administrator's total, to 28.
  auto first = admin::ListAnnouncementsPublic(0, 25);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 27);
  EXPECT_EQ(first->items.size(), 25u);
  auto third = admin::ListAnnouncementsPublic(2, 25);
  EXPECT_EQ(third->items.size(), 2u);
  // An oversized page size falls back to 20 in the same way.
  EXPECT_EQ(admin::ListAnnouncementsPublic(1, 101)->items.size(), 20u);
  auto all = admin::ListAnnouncementsAdmin(-3, 0);
  EXPECT_EQ(all->total, 28);
  EXPECT_EQ(all->items.size(), 28u);
  EXPECT_EQ(all->items.front().Title, "draft");  // newest id first
}

}  // namespace
