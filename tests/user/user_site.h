#pragma once
// An installed site for the user-area tests: a known item secret (so tests can sign share links
// the server accepts), the worker off, and helpers for monitors, passwords and pack texts.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "monitor/share_token.h"
#include "platform/db/db.h"
#include "platform/http/url.h"
#include "support/installed_site.h"
#include "user/password.h"

namespace usertest {

inline constexpr const char* kItemSecret = "tilvar_user-area-test-secret-0123456789abcdefghijklmnop";

// The runtime settings the site starts with: the worker off; DingTalk as given.
inline void writeRuntime(testsupport::InstalledSite& site, const nlohmann::json& dingtalk) {
  nlohmann::json rt = {{"monitor", {{"worker_enabled", false}}}, {"dingtalk", dingtalk}, {"updated_at", 1}};
  site.server.writeFile("cache/runtime_config.json", rt.dump(2));
}

inline std::string signedShareToken(int64_t userID, int64_t monitorID, int64_t expiry = 0) {
  auto key = monitor::reportSigningKeyFor(kItemSecret);
  if (expiry == 0) expiry = std::time(nullptr) + 3600;
  return monitor::signMonitorShareTokenWithKey(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                                               userID, monitorID, expiry);
}

inline int64_t addMonitor(platform::db::Database& db, int64_t userID, const std::string& name, const std::string& url,
                          int status = 1) {
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, current_state, last_status_code, last_response_ms, "
      "last_checked_at, interval_sec) VALUES (?, ?, ?, ?, 1, 200, 87, ?, 300)",
      {userID, name, url, status, static_cast<int64_t>(std::time(nullptr))});
  EXPECT_TRUE(id) << (id ? "" : id.error().message);
  return id ? *id : 0;
}

inline void setDetailPassword(platform::db::Database& db, int64_t userID, const std::string& plain) {
  auto hash = user::hashPasswordNoPolicy(plain);
  ASSERT_TRUE(hash);
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET alert_detail_password=? WHERE id=?", {*hash, userID}));
}

// The share page of a new monitor of an owner whose alert details sit behind password.
inline std::string lockedSharePath(platform::db::Database& db, int64_t ownerID, const std::string& password,
                                   const std::string& name, const std::string& url) {
  setDetailPassword(db, ownerID, password);
  return "/share/monitor?t=" + signedShareToken(ownerID, addMonitor(db, ownerID, name, url));
}

// A text of the shipped packs (to compare pages with, never a key).
inline std::string packText(const std::string& locale, const std::string& key) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(fs::path(TILVAR_SOURCE_DIR) / "site/language" / locale)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object() && j.contains(key)) return j[key].get<std::string>();
  }
  ADD_FAILURE() << "no text for " << key;
  return key;
}

// "a=1; b=2" from the Set-Cookie lines (name=value parts only).
inline std::string cookieHeader(const testsupport::HttpResponse& r) {
  std::string out;
  for (const auto& line : r.headerValues("Set-Cookie")) out += line.substr(0, line.find(';')) + "; ";
  return out;
}

// A form value encoded as a browser sends it.
inline std::string formEscape(const std::string& s) { return platform::http::queryEscape(s); }

}  // namespace usertest
