/*
 * Stores each user's notification channels in tl_notify_channels and copies DingTalk settings into
 * user rows. The channel's options travel as a string map that is serialized to JSON on save and
 * parsed again by notifyChannelFromRow, which the loaders and the batch merge share. Saving runs
 * in a transaction and is tried a second time after a deadlock. Loaders report database errors to
 * the caller, while the two merge functions leave the rows as they were when the lookup fails.
 */
#include "notify/notify_channels.h"

#include <ctime>
#include <set>
#include <unordered_map>

#include "platform/db/server_error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace notify {

using platform::Result;
using platform::db::Args;
using platform::db::Database;
using platform::db::Row;
using platform::db::Rows;
using platform::db::toInt64;
using platform::db::toString;
using platform::text::TrimSpace;

namespace {

// Shared by both loaders; notifyChannelFromRow reads these columns by name, so a column dropped
// here must also go there.
constexpr std::string_view kChannelColumns = "id, user_id, channel_type, enabled, config_json, verified_at";

bool isDeadlock(const platform::Error& e) { return platform::db::isServerError(e, platform::db::kErrDeadlock); }

// Overwrites the four dingtalk_ keys of the row. The enabled flag is written as the number 1 or 0,
// and webhook and secret arrive trimmed.
void setDingTalkKeys(Row& row, const NotifyChannelRecord& rec) {
  auto [webhook, secret] = DingTalkConfigFromRecord(&rec);
  row["dingtalk_enabled"] = int64_t{rec.Enabled ? 1 : 0};
  row["dingtalk_webhook"] = std::move(webhook);
  row["dingtalk_secret"] = std::move(secret);
  row["dingtalk_verified_at"] = rec.VerifiedAt;
}

// created_at is set only by a fresh insert; the update and the duplicate-key branch both leave it
// alone and move updated_at to now.
Result<void> saveInTransaction(platform::db::Pool& pool, int64_t userID, const std::string& type, bool enabled,
                               const std::string& configJSON, int64_t verifiedAt, int64_t now) {
  auto tx = pool.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto found = tx->Query("SELECT id FROM tl_notify_channels WHERE user_id=? AND channel_type=? LIMIT 1", {userID, type});
  if (found && !found->empty()) {
    auto r = tx->Exec(
        "UPDATE tl_notify_channels SET enabled=?, config_json=?, verified_at=?, updated_at=? WHERE user_id=? AND "
        "channel_type=?",
        {enabled ? 1 : 0, configJSON, verifiedAt, now, userID, type});
    if (!r) return std::unexpected(r.error());
  } else {
    // A save of the same pair that committed meanwhile meets the unique key: update its row.
    auto r = tx->Exec(
        "INSERT INTO tl_notify_channels (user_id, channel_type, enabled, config_json, verified_at, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE enabled=VALUES(enabled), "
        "config_json=VALUES(config_json), verified_at=VALUES(verified_at), updated_at=VALUES(updated_at)",
        {userID, type, enabled ? 1 : 0, configJSON, verifiedAt, now, now});
    if (!r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

}  // namespace

// Blank, malformed or non-object text gives an empty map rather than an error.
// {"webhook":"x","n":1} also gives an empty map, since the number discards the webhook already
// collected.
std::map<std::string, std::string> parseNotifyChannelConfig(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string t = TrimSpace(text);
  if (t.empty() || t == "{}") return out;
  auto doc = platform::json::Parse(t);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string()) return {};  // not an object of strings: nothing counts
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string serializeNotifyChannelConfig(const std::map<std::string, std::string>& config) {
  // Matches the "{}" shortcut in parseNotifyChannelConfig, so an empty map survives a save and a
  // load.
  if (config.empty()) return "{}";
  platform::json::Json obj = platform::json::Json::object();
  for (const auto& [k, v] : config) obj[k] = v;
  return platform::json::Marshal(obj);
}

// Only the value 1 counts as enabled. The batch query in MergeNotifyChannelsIntoUserRows selects
// no id column, so code on that path must not rely on ID.
NotifyChannelRecord notifyChannelFromRow(const Row& row) {
  NotifyChannelRecord r;
  r.ID = toInt64(row, "id");
  r.UserID = toInt64(row, "user_id");
  r.ChannelType = toString(row, "channel_type");
  r.Enabled = toInt64(row, "enabled") == 1;
  r.Config = parseNotifyChannelConfig(toString(row, "config_json"));
  r.VerifiedAt = toInt64(row, "verified_at");
  return r;
}

Result<std::optional<NotifyChannelRecord>> LoadUserNotifyChannel(Database* db, int64_t userID,
                                                                 std::string_view channelType) {
  std::string type = TrimSpace(channelType);
  // Unusable arguments count as "no such channel" and cost no query.
  if (db == nullptr || userID <= 0 || type.empty()) return std::optional<NotifyChannelRecord>{};
  auto row = db->GetRowPrepared(
      std::string("SELECT ") + std::string(kChannelColumns) +
          " FROM tl_notify_channels WHERE user_id=? AND channel_type=?",
      {userID, type});
  if (!row) return std::unexpected(row.error());
  // The outer Result carries a database error, the inner optional a missing row, so callers have
  // to test both.
  if (!*row) return std::optional<NotifyChannelRecord>{};
  return std::optional<NotifyChannelRecord>{notifyChannelFromRow(**row)};
}

Result<std::vector<NotifyChannelRecord>> LoadUserNotifyChannels(Database* db, int64_t userID) {
  std::vector<NotifyChannelRecord> out;
  if (db == nullptr || userID <= 0) return out;
  auto rows = db->GetAllPrepared(
      std::string("SELECT ") + std::string(kChannelColumns) + " FROM tl_notify_channels WHERE user_id=? ORDER BY id ASC",
      {userID});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) out.push_back(notifyChannelFromRow(r));
  return out;
}

Result<void> SaveUserNotifyChannel(Database* db, int64_t userID, std::string_view channelType, bool enabled,
                                   const std::map<std::string, std::string>& config, int64_t verifiedAt) {
  std::string type = TrimSpace(channelType);
  // Unlike the loaders, a save with unusable arguments is an error, so the caller cannot take it
  // for stored.
  if (db == nullptr || userID <= 0 || type.empty()) return platform::fail("invalid notify channel save");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string configJSON = serializeNotifyChannelConfig(config);
  auto pool = db->GetDB();
  if (!pool) return platform::fail("invalid notify channel save");
  auto r = saveInTransaction(*pool, userID, type, enabled, configJSON, verifiedAt, now);
  // The server rolls back the whole transaction of a deadlock victim, so everything is run again
  // from Begin, with the same timestamp and JSON. One retry only: a second deadlock goes back to
  // the caller.
  if (!r && isDeadlock(r.error())) r = saveInTransaction(*pool, userID, type, enabled, configJSON, verifiedAt, now);
  return r;
}

// A null record or a missing key yields empty strings, so callers need no check of their own.
std::pair<std::string, std::string> DingTalkConfigFromRecord(const NotifyChannelRecord* rec) {
  if (rec == nullptr) return {"", ""};
  auto get = [&](const char* key) {
    auto it = rec->Config.find(key);
    return it == rec->Config.end() ? std::string() : TrimSpace(it->second);
  };
  return {get("webhook"), get("secret")};
}

std::map<std::string, std::string> BuildDingTalkChannelConfigMap(std::string_view webhook, std::string_view secret) {
  // Both keys are present even when blank, so saving this map replaces an old secret with an empty
  // one.
  return {{"webhook", TrimSpace(webhook)}, {"secret", TrimSpace(secret)}};
}

// A user without a DingTalk channel gets no dingtalk_ keys at all, rather than empty ones.
void MergeNotifyChannelsIntoUserRow(Database* db, int64_t userID, Row* row) {
  if (db == nullptr || row == nullptr || userID < 1) return;
  auto recs = LoadUserNotifyChannels(db, userID);
  if (!recs) return;
  for (const auto& rec : *recs) {
    if (rec.ChannelType == kChannelDingTalk) setDingTalkKeys(*row, rec);
  }
}

// Serves the whole list with one query: collect the distinct owners, fetch their channels, then
// hand them out row by row.
void MergeNotifyChannelsIntoUserRows(Database* db, Rows& rows) {
  if (db == nullptr || rows.empty()) return;
  // A row with user_id 3 and id 7 belongs to user 3; with user_id 0 it is taken as a user row and
  // belongs to 7.
  auto ownerOf = [](const Row& r) {
    int64_t owner = toInt64(r, "user_id");
    return owner >= 1 ? owner : toInt64(r, "id");
  };
  std::vector<int64_t> owners;
  std::set<int64_t> seen;
  for (const auto& r : rows) {
    int64_t owner = ownerOf(r);
    // Owners 3, 7, 3 bind only 3 and 7, in order of first appearance.
    if (owner >= 1 && seen.insert(owner).second) owners.push_back(owner);
  }
  // An empty "IN ()" would be a syntax error.
  if (owners.empty()) return;
  std::string sql =
      "SELECT user_id, channel_type, enabled, config_json, verified_at FROM tl_notify_channels WHERE user_id IN (";
  Args args;
  for (size_t i = 0; i < owners.size(); ++i) {
    // Only placeholders go into the text, the ids themselves are bound: two owners give "?,?".
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(owners[i]);
  }
  sql += ")";
  auto found = db->GetAllPrepared(sql, args);
  if (!found) return;
  std::unordered_map<int64_t, std::vector<NotifyChannelRecord>> byOwner;
  for (const auto& r : *found) {
    NotifyChannelRecord rec = notifyChannelFromRow(r);
    byOwner[rec.UserID].push_back(std::move(rec));
  }
  for (auto& r : rows) {
    auto it = byOwner.find(ownerOf(r));
    if (it == byOwner.end()) continue;
    // Read without moving, because several rows may share one owner and each needs the same
    // records.
    for (const auto& rec : it->second) {
      if (rec.ChannelType == kChannelDingTalk) setDingTalkKeys(r, rec);
    }
  }
}

}  // namespace notify
