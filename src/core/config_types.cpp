/*
 * Turns configuration values as saved into values the program can act on. The EffectiveDefaults
 * methods work on a copy of their section, fill in missing settings and cap some large ones, so
 * the stored section keeps what was written. The OAuth2 methods settle blank texts and paired
 * enable/disable flags, and the free functions extend three of them to a section that may be
 * absent. No state is kept between calls.
 */
#include "core/config_types.h"

#include <algorithm>

#include "platform/text/text.h"
#include "platform/text/url.h"

namespace core {

namespace txt = platform::text;

namespace {

// The scheduler tick and the DingTalk gathering window become clock durations in nanoseconds;
// a saved value of centuries would overflow them, so neither waits longer than a day.
constexpr std::int64_t kMaxWaitSec = 86400;

}  // namespace

DingTalkConfig DingTalkConfig::EffectiveDefaults() const {
  DingTalkConfig d = *this;
  if (d.webhook_host_allowlist.empty()) d.webhook_host_allowlist = {kDingTalkAPIHost};
  if (d.daily_limit_alert <= 0) d.daily_limit_alert = 200;
  if (txt::TrimSpaceView(d.message_format).empty()) d.message_format = "markdown";
  if (d.timeout_sec <= 0) d.timeout_sec = 10;
  // Has an upper bound but no default: 100000 becomes 86400, while 0 stays 0.
  d.aggregate_window_sec = std::min(d.aggregate_window_sec, kMaxWaitSec);
  return d;
}

// alert_cooldown_sec and worker_enabled pass through as saved, so a cooldown of 0 stays 0.
MonitorConfig MonitorConfig::EffectiveDefaults() const {
  MonitorConfig m = *this;
  if (m.default_interval_sec <= 0) m.default_interval_sec = 300;
  if (m.min_interval_sec <= 0) m.min_interval_sec = 60;
  if (m.default_timeout_sec <= 0) m.default_timeout_sec = 30;
  if (m.max_monitors_per_user <= 0) m.max_monitors_per_user = 10;
  if (m.log_retention_days <= 0) m.log_retention_days = 30;
  if (m.alert_reminder_intervals_sec.empty()) m.alert_reminder_intervals_sec = {180, 360, 600, 1800, 3600};
  if (m.alert_max_down_mails <= 0) m.alert_max_down_mails = 6;
  if (m.user_agent.empty()) m.user_agent = kDefaultUserAgent;
  if (m.scheduler_tick_sec <= 0) m.scheduler_tick_sec = 10;
  m.scheduler_tick_sec = std::min(m.scheduler_tick_sec, kMaxWaitSec);
  if (m.batch_size <= 0) m.batch_size = 100;
  if (m.max_concurrent_probes <= 0) m.max_concurrent_probes = 20;
  // 0 has already become 20 here, and 500 becomes 200. The explicit type is needed because
  // std::min cannot deduce one type from an int64_t and an int.
  m.max_concurrent_probes = std::min<std::int64_t>(m.max_concurrent_probes, 200);
  return m;
}

ProbeAgentConfig ProbeAgentConfig::EffectiveDefaults() const {
  ProbeAgentConfig p = *this;
  if (txt::TrimSpaceView(p.default_node_id).empty()) p.default_node_id = "local";
  if (p.task_batch_size <= 0) p.task_batch_size = 50;
  if (p.node_offline_sec <= 0) p.node_offline_sec = 180;
  return p;
}

std::string OAuth2Config::ProviderOrDefault() const {
  auto p = txt::TrimSpace(provider);
  return p.empty() ? "zandrop" : p;
}

std::string OAuth2Config::ScopesOrDefault() const {
  auto s = txt::TrimSpace(scopes);
  return s.empty() ? "openid profile email" : s;
}

// enable_local_login set to true wins even over disable_local_login set to true. Set to false it
// counts the same as absent, and the disable flag decides.
bool OAuth2Config::DisableLocalLoginEffective() const {
  if (!enabled) return false;
  if (enable_local_login && *enable_local_login) return false;
  return disable_local_login.value_or(true);
}

bool OAuth2Config::DisableLocalRegisterEffective() const {
  if (!enabled) return false;
  if (enable_local_register && *enable_local_register) return false;
  return disable_local_register.value_or(true);
}

std::string OAuth2Config::SessionEmbedURLOrDerived() const {
  auto s = txt::TrimSpace(session_embed_url);
  if (!s.empty()) return s;
  auto u = txt::ParseURL(txt::TrimSpaceView(authorize_url));
  // A relative authorize URL has no origin to build on, so the result is empty.
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  u->opaque.clear();
  u->path = "/oauth/embed/session";
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  return u->String();
}

bool DisableLocalLoginEffective(const std::optional<OAuth2Config>& o) {
  return o && o->DisableLocalLoginEffective();
}
bool DisableLocalRegisterEffective(const std::optional<OAuth2Config>& o) {
  return o && o->DisableLocalRegisterEffective();
}
std::string SessionEmbedURLOrDerived(const std::optional<OAuth2Config>& o) {
  return o ? o->SessionEmbedURLOrDerived() : "";
}

// The pointer refers into this Config and is valid only while its oauth2 section stays in place.
// Provider and scopes are not checked, since they have defaults.
const OAuth2Config* Config::OAuth2Ready() const {
  if (!oauth2 || !oauth2->enabled) return nullptr;
  const auto& o = *oauth2;
  for (const std::string* s : {&o.client_id, &o.client_secret, &o.authorize_url, &o.token_url, &o.redirect_uri,
                               &o.userinfo_url})
    if (txt::TrimSpaceView(*s).empty()) return nullptr;
  return &o;
}

}  // namespace core
