#pragma once
// A user's alert settings (alert address, the two switches, the DingTalk robot, the
// alert-detail password), the robot's connection test and the public DingTalk help page.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace user {

// The settings as stored: the tl_users alert columns and the user's DingTalk channel.
struct AlertSettingsRow {
  std::int64_t id = 0;
  std::string alertEmail;
  bool alertEnabled = false;
  bool notifyOnRecovery = false;
  std::string email;
  std::string detailPasswordHash;
  bool hasDingTalkChannel = false;
  bool dingTalkEnabled = false;
  std::string dingTalkWebhook;
  std::string dingTalkSecret;
  std::int64_t dingTalkVerifiedAt = 0;
};

// The parsed form.
struct userAlertSettingsPayload {
  std::string AlertEmail;
  int AlertEnabled = 0;
  int NotifyRecovery = 0;
  // The form showed the robot (DingTalk on site-wide): its fields below are to be stored.
  bool UpdateDingTalk = false;
  int DingTalkEnabled = 0;
  std::string DingTalkWebhook;
  std::string DingTalkSecret;
  bool UpdateSecret = false;
  // A webhook or secret came while DingTalk is off site-wide, where it cannot be stored.
  bool DroppedDingTalk = false;
  std::string AlertDetailPassword;
  bool ClearDetailPassword = false;
  bool UpdateDetailPassword = false;
};

bool dingTalkGloballyEnabled();
// nullopt (no error) when the user has no row.
platform::Result<std::optional<AlertSettingsRow>> loadUserAlertSettingsRow(platform::db::Database* db,
                                                                          std::int64_t userID);
// The request's form must be parsed already.
userAlertSettingsPayload parseUserAlertSettingsForm(platform::http::Request& r, const AlertSettingsRow& row);
platform::Result<void> validateUserAlertSettings(const userAlertSettingsPayload& p);
// The tl_users columns and the DingTalk channel change together or not at all.
platform::Result<void> saveUserAlertSettings(platform::db::Database* db, std::int64_t userID,
                                             const userAlertSettingsPayload& p);
std::string alertSettingsErrorMessage(const platform::Error& e);

void HandleUserAlertSettings(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIAlertSettings(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIDingTalkTest(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleHelpDingTalk(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
