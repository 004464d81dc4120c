/*
 * Checks how a user's notification channels are kept in the database and copied into other rows. A
 * channel's settings are a map of strings, stored as JSON in config_json; the first tests cover
 * that conversion alone. The database tests then save and load channels, where a user and channel
 * type share one row even when several threads save at once. The last test merges DingTalk
 * settings into user and monitor rows, which depends on finding the right owner for each row.
 */
#include "notify/notify_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_db.h"

namespace {

using platform::db::Row;
using platform::db::Rows;
using platform::db::toInt64;
using platform::db::toString;
using Map = std::map<std::string, std::string>;

TEST(NotifyChannelConfig, ReadsOnlyObjectsOfStrings) {
  // One value that is not a string empties the whole result, not just its own entry: the row with
  // "n": null loses its webhook too. Values that are read keep their surrounding spaces.
  struct {
    const char* text;
    Map want;
  } cases[] = {
      {"", {}},
      {"  {} ", {}},
      {"null", {}},
      {"[]", {}},
      {"not json", {}},
      {R"({"webhook": 5})", {}},
      {R"({"webhook": "w", "n": null})", {}},
      {R"( {"webhook": " https://x ", "secret": "s"} )", {{"webhook", " https://x "}, {"secret", "s"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::parseNotifyChannelConfig(c.text), c.want) << c.text;
}

TEST(NotifyChannelConfig, WritesSortedHTMLSafeJSON) {
  EXPECT_EQ(notify::serializeNotifyChannelConfig({}), "{}");
  // Building the map trims both values. A blank secret stays in the map as an empty string, so
  // both keys are written.
  auto m = notify::BuildDingTalkChannelConfigMap("  https://oapi.example/robot/send?access_token=a&b=<c>  ", "   ");
  EXPECT_EQ(notify::serializeNotifyChannelConfig(m),
            R"({"secret":"","webhook":"https://oapi.example/robot/send?access_token=a\u0026b=\u003cc\u003e"})");
  notify::NotifyChannelRecord rec;
  rec.Config = {{"webhook", " w "}};
  // Reading trims as well, so stored spaces do no harm, and a missing secret is returned as an
  // empty string. A null record gives two empty strings.
  EXPECT_EQ(notify::DingTalkConfigFromRecord(&rec), (std::pair<std::string, std::string>{"w", ""}));
  EXPECT_EQ(notify::DingTalkConfigFromRecord(nullptr), (std::pair<std::string, std::string>{"", ""}));
}

class NotifyChannelsTest : public testsupport::SchemaDBTest {
 protected:
  // Reads the table directly, so saves are checked without relying on the load functions. A failed
  // query is reported and then treated as no rows.
  Rows channelRows(int64_t user) {
    auto r = db().GetAllPrepared("SELECT * FROM tl_notify_channels WHERE user_id = ?", {user});
    EXPECT_TRUE(r.has_value());
    return r.value_or(Rows{});
  }
};

TEST_F(NotifyChannelsTest, SecondSaveUpdatesTheSameRow) {
  auto m = notify::BuildDingTalkChannelConfigMap(" https://hook/1 ", " sec ");
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), 5, "dingtalk", true, m, 100).has_value());
  Rows rows = channelRows(5);
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = toInt64(rows[0], "id");
  EXPECT_EQ(toString(rows[0], "config_json"), R"({"secret":"sec","webhook":"https://hook/1"})");
  // A small made-up creation time lets the checks below tell two things apart: the second save
  // must keep created_at at 5, and updated_at must move past it.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_notify_channels SET created_at = 5").has_value());

  // The second save replaces the flag, the settings and verified_at completely; nothing of the
  // earlier webhook remains.
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), 5, "dingtalk", false, {}, 0).has_value());
  rows = channelRows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(toInt64(rows[0], "id"), id);
  EXPECT_EQ(toInt64(rows[0], "created_at"), 5);
  EXPECT_EQ(toInt64(rows[0], "enabled"), 0);
  EXPECT_EQ(toString(rows[0], "config_json"), "{}");
  EXPECT_EQ(toInt64(rows[0], "verified_at"), 0);
  EXPECT_GT(toInt64(rows[0], "updated_at"), 5);

  auto rec = notify::LoadUserNotifyChannel(&db(), 5, " dingtalk ");
  // The outer result says whether the query worked, the inner one whether a channel was found, so
  // both are tested before use.
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ((*rec)->ID, id);
  EXPECT_FALSE((*rec)->Enabled);
  EXPECT_TRUE((*rec)->Config.empty());
}

TEST_F(NotifyChannelsTest, BadArgumentsAndNoDatabase) {
  // A missing database, a user id of 0 and a blank type are each refused with the same message.
  for (auto r : {notify::SaveUserNotifyChannel(nullptr, 1, "dingtalk", true, {}, 0),
                 notify::SaveUserNotifyChannel(&db(), 0, "dingtalk", true, {}, 0),
                 notify::SaveUserNotifyChannel(&db(), 1, "  ", true, {}, 0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid notify channel save");
  }
  // Loading is more lenient than saving: bad arguments are answered like a channel that does not
  // exist, as a success without a record.
  for (auto r : {notify::LoadUserNotifyChannel(&db(), 1, "  "), notify::LoadUserNotifyChannel(&db(), 0, "dingtalk"),
                 notify::LoadUserNotifyChannel(nullptr, 1, "dingtalk"), notify::LoadUserNotifyChannel(&db(), 1, "x")}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  auto all = notify::LoadUserNotifyChannels(&db(), 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(channelRows(1).empty());
}

TEST_F(NotifyChannelsTest, ConcurrentSavesForOneUserLeaveOneRow) {
  constexpr int kSavers = 8;
  // A few rounds, one fresh user each, so that the race between first inserts really happens.
  for (int64_t user = 20; user < 26; ++user) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // The threads spin until go is set, so that thread start-up time does not spread the saves
    // out.
    std::atomic<bool> go{false};
    for (int i = 0; i < kSavers; ++i) {
      // i is captured by value because the loop keeps changing it; the other locals outlive the
      // threads, which are joined in the same round.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto m = notify::BuildDingTalkChannelConfigMap("https://hook/" + std::to_string(i), "s");
        auto r = notify::SaveUserNotifyChannel(&db(), user, "dingtalk", true, m, 0);
        if (!r) {
          ++failures;
          ADD_FAILURE() << r.error().message;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << user;
    Rows rows = channelRows(user);
    ASSERT_EQ(rows.size(), 1u) << user;
    // Which thread writes last is not known, so only the part of the settings common to all of
    // them is compared.
    EXPECT_EQ(toString(rows[0], "config_json").rfind(R"({"secret":"s","webhook":"https://hook/)", 0), 0u);
  }
}

TEST_F(NotifyChannelsTest, MergesAddTheOwnersDingTalkChannel) {
  const int64_t u1 = 11, u2 = 12, u3 = 13;
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), u1, "dingtalk", true,
                                            notify::BuildDingTalkChannelConfigMap("https://hook/one", "k1"), 77)
                  .has_value());
  // This channel is disabled but still has a webhook, which shows below that a merge copies
  // disabled channels too.
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), u2, "dingtalk", false,
                                            notify::BuildDingTalkChannelConfigMap("https://hook/two", ""), 0)
                  .has_value());
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), u3, "mail", true, {{"to", "x@example.com"}}, 0).has_value());
  // Inserted by hand because saving through the API would write valid JSON.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_notify_channels (user_id, channel_type, enabled, config_json) VALUES "
                                  "(?, 'dingtalk', 1, 'garbage')",
                                  {int64_t{14}})
                  .has_value());

  // The owner is user_id when it is set and the row's own id otherwise. Row 4 gives its owner as
  // text, which must be understood as 14, and row 5 names an owner without channels.
  Rows rows(6);
  rows[0] = Row{{"id", int64_t{100}}, {"user_id", u1}};
  rows[1] = Row{{"id", u2}, {"user_id", u1}};  // a monitor id that equals another user's id
  rows[2] = Row{{"id", int64_t{101}}, {"user_id", u3}};
  rows[3] = Row{{"id", u2}, {"user_id", int64_t{0}}};  // a user row: its own owner
  rows[4] = Row{{"id", int64_t{102}}, {"user_id", std::string("14")}};
  rows[5] = Row{{"id", int64_t{103}}, {"user_id", int64_t{999}}};
  notify::MergeNotifyChannelsIntoUserRows(&db(), rows);

  for (int i : {0, 1}) {
    EXPECT_EQ(toInt64(rows[i], "dingtalk_enabled"), 1) << i;
    EXPECT_EQ(toString(rows[i], "dingtalk_webhook"), "https://hook/one") << i;
    EXPECT_EQ(toString(rows[i], "dingtalk_secret"), "k1") << i;
    EXPECT_EQ(toInt64(rows[i], "dingtalk_verified_at"), 77) << i;
    // The flag must be stored as an integer, not as text that happens to convert to 1.
    EXPECT_TRUE(rows[i].at("dingtalk_enabled").isInt()) << i;
  }
  // An owner without a DingTalk channel gets no added columns, so a reader must allow for their
  // absence.
  EXPECT_FALSE(rows[2].contains("dingtalk_enabled"));
  EXPECT_FALSE(rows[5].contains("dingtalk_webhook"));
  EXPECT_EQ(toInt64(rows[3], "dingtalk_enabled"), 0);
  EXPECT_EQ(toString(rows[3], "dingtalk_webhook"), "https://hook/two");
  EXPECT_EQ(toInt64(rows[4], "dingtalk_enabled"), 1);  // unreadable settings: no webhook, no secret
  EXPECT_EQ(toString(rows[4], "dingtalk_webhook"), "");

  Row single{{"id", u1}};
  // The single-row form takes the owner as an argument.
  notify::MergeNotifyChannelsIntoUserRow(&db(), u1, &single);
  EXPECT_EQ(toString(single, "dingtalk_webhook"), "https://hook/one");
  Row none{{"id", u3}};
  notify::MergeNotifyChannelsIntoUserRow(&db(), u3, &none);
  // User 13 has only a mail channel, so the row keeps just its id.
  EXPECT_EQ(none.size(), 1u);
  // A null database or a null row is accepted and nothing is done.
  notify::MergeNotifyChannelsIntoUserRow(nullptr, u1, &none);
  notify::MergeNotifyChannelsIntoUserRow(&db(), u1, nullptr);

  Rows empty;
  notify::MergeNotifyChannelsIntoUserRows(&db(), empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
