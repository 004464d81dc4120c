#pragma once
// Users' notification channels (tl_notify_channels, one row per user and channel type). The only
// type in use is "dingtalk": the robot webhook and signing secret, an on/off switch and the time
// of the last passed connection test. The merges copy a user's DingTalk channel into row maps
// under dingtalk_enabled, dingtalk_webhook, dingtalk_secret and dingtalk_verified_at; a row whose
// owner has no channel gets none of these keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/result.h"

namespace notify {

inline constexpr std::string_view kChannelDingTalk = "dingtalk";

// One channel row.
struct NotifyChannelRecord {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string ChannelType;
  bool Enabled = false;
  std::map<std::string, std::string> Config;
  int64_t VerifiedAt = 0;
};

// The row of (user, type); nullopt without a database, for a user id below 1, a blank type or
// when there is no row.
platform::Result<std::optional<NotifyChannelRecord>> LoadUserNotifyChannel(platform::db::Database* db, int64_t userID,
                                                                           std::string_view channelType);
// Every channel of the user, by id.
platform::Result<std::vector<NotifyChannelRecord>> LoadUserNotifyChannels(platform::db::Database* db, int64_t userID);
// Inserts or updates the (user, type) row inside one transaction; concurrent saves of the same
// pair leave one row (the unique key on user_id, channel_type turns a second insert into an update).
platform::Result<void> SaveUserNotifyChannel(platform::db::Database* db, int64_t userID, std::string_view channelType,
                                             bool enabled, const std::map<std::string, std::string>& config,
                                             int64_t verifiedAt);

// (webhook, secret) of a record, trimmed; empty without a record.
std::pair<std::string, std::string> DingTalkConfigFromRecord(const NotifyChannelRecord* rec);
std::map<std::string, std::string> BuildDingTalkChannelConfigMap(std::string_view webhook, std::string_view secret);

// Adds the user's DingTalk channel to one row (alert settings pages).
void MergeNotifyChannelsIntoUserRow(platform::db::Database* db, int64_t userID, platform::db::Row* row);
// Adds each row owner's DingTalk channel to a batch of rows with one query. The owner is the
// row's user_id, or its id when user_id is below 1.
void MergeNotifyChannelsIntoUserRows(platform::db::Database* db, platform::db::Rows& rows);

// Internal steps, public for tests.
std::map<std::string, std::string> parseNotifyChannelConfig(std::string_view text);
std::string serializeNotifyChannelConfig(const std::map<std::string, std::string>& config);
NotifyChannelRecord notifyChannelFromRow(const platform::db::Row& row);

}  // namespace notify
