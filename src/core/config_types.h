#pragma once
// The configuration tree. Members are named exactly like the JSON keys of
// config.json and cache/runtime_config.json (language.default is `default_`,
// since `default` is a C++ keyword). Optional flags are std::optional<bool>.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/client_address.h"

namespace core {

struct ServerConfig {
  std::string host;
  std::int64_t port = 0;
  // Open-connection caps of the HTTP server, in all and per client address; 0 takes the
  // server's defaults (10,000 and 256). Written to config.json only when set.
  std::int64_t max_connections = 0;
  std::int64_t max_connections_per_ip = 0;
  // Peers whose X-Forwarded-For / X-Real-IP are believed. Absent: loopback and private
  // ranges (platform::net::defaultTrustedProxies); empty: no peer, the peer is the client.
  std::optional<std::vector<platform::net::IPPrefix>> trusted_proxies;
};

struct DatabaseConfig {
  std::string host;
  std::string port;  // text, e.g. "3306"
  std::string user;
  std::string password;
  std::string database;
  std::string charset{};
  std::string collation{};
  std::int64_t max_open_conns = 0;
  std::int64_t max_idle_conns = 0;
};

struct AppConfig {
  std::string name;
  std::string logo_type;
  std::string logo;
  std::string logo_icon;
  std::string logo_icon_color;
  std::string logo_icon_shape;
  std::int64_t logo_icon_size = 0;
  std::int64_t logo_font_size = 0;
  std::string logo_text_color;
  std::string user_logo_type;
  std::string user_logo;
  std::string user_logo_icon;
  std::string user_logo_icon_color;
  std::string user_logo_icon_shape;
  std::int64_t user_logo_icon_size = 0;
  std::int64_t user_logo_font_size = 0;
  std::string user_logo_text_color;
  std::string favicon_url;
  std::int64_t favicon_revision = 0;
  std::string keywords;
  std::string description;
  bool debug = false;
  std::optional<bool> register_enabled;
  std::optional<bool> footer_show_dev_version;
  std::string item_url_secret;
  bool trust_forwarded_host = false;

  // Absent means true.
  bool IsRegisterEnabled() const { return register_enabled.value_or(true); }
  bool IsFooterShowDevVersion() const { return footer_show_dev_version.value_or(true); }
};

struct AdminConfig {
  std::string username;
  std::string site_url;
};

struct MailConfig {
  bool enable = false;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_user;
  std::string smtp_pass;
  std::string from_email;
  std::string from_name;
  std::string alert_email;
  std::int64_t daily_limit_alert = 0;
};

struct DingTalkConfig {
  bool enabled = false;
  bool allow_insecure_webhook = false;
  std::vector<std::string> webhook_host_allowlist;
  std::int64_t daily_limit_alert = 0;
  std::string message_format;
  bool at_all_on_down = false;
  std::int64_t timeout_sec = 0;
  std::int64_t aggregate_window_sec = 0;

  // A copy with the defaults filled in; *this is not changed.
  DingTalkConfig EffectiveDefaults() const;
};

struct MonitorConfig {
  bool worker_enabled = false;
  std::int64_t default_interval_sec = 0;
  std::int64_t min_interval_sec = 0;
  std::int64_t default_timeout_sec = 0;
  std::int64_t max_monitors_per_user = 0;
  std::int64_t log_retention_days = 0;
  std::int64_t alert_cooldown_sec = 0;
  std::vector<std::int64_t> alert_reminder_intervals_sec;
  std::int64_t alert_max_down_mails = 0;
  std::string user_agent;
  std::int64_t scheduler_tick_sec = 0;
  std::int64_t batch_size = 0;
  std::int64_t max_concurrent_probes = 0;

  MonitorConfig EffectiveDefaults() const;
};

struct ProbeAgentConfig {
  bool enabled = false;
  std::string agent_secret;
  std::string default_node_id;
  std::int64_t task_batch_size = 0;
  std::int64_t node_offline_sec = 0;

  ProbeAgentConfig EffectiveDefaults() const;
};

struct OAuth2Config {
  bool enabled = false;
  std::string provider;
  std::string client_id;
  std::string client_secret;
  std::string authorize_url;
  std::string token_url;
  std::string userinfo_url;
  std::string redirect_uri;
  std::string scopes;
  std::string logout_url;
  std::optional<bool> disable_local_login;
  std::optional<bool> enable_local_login;
  std::optional<bool> disable_local_register;
  std::optional<bool> enable_local_register;
  bool cookie_secure = false;
  bool trust_email_link = false;
  std::string session_embed_url;

  // Trimmed provider, "zandrop" when blank.
  std::string ProviderOrDefault() const;
  // Trimmed scopes, "openid profile email" when blank.
  std::string ScopesOrDefault() const;
  // An enabled section turns local sign-in off unless enable_local_login is true
  // or disable_local_login is false.
  bool DisableLocalLoginEffective() const;
  bool DisableLocalRegisterEffective() const;
  // session_embed_url, or the authorize URL's origin + "/oauth/embed/session".
  std::string SessionEmbedURLOrDerived() const;
};

// The same for a section that may be missing (false / "" then).
bool DisableLocalLoginEffective(const std::optional<OAuth2Config>& o);
bool DisableLocalRegisterEffective(const std::optional<OAuth2Config>& o);
std::string SessionEmbedURLOrDerived(const std::optional<OAuth2Config>& o);

struct IPGeoConfig {
  std::string v4_xdb_path;
  std::string v6_xdb_path;
};

struct LanguageConfig {
  std::string default_;  // JSON key "default"
  std::vector<std::string> available;
  bool enable_switch = false;
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  AppConfig app;
  AdminConfig admin;
  MailConfig mail;
  DingTalkConfig dingtalk;
  MonitorConfig monitor;
  ProbeAgentConfig probe_agent;
  std::optional<OAuth2Config> oauth2;
  IPGeoConfig ipgeo;
  LanguageConfig language;

  // The oauth2 section when it is enabled and every endpoint and credential is set.
  const OAuth2Config* OAuth2Ready() const;
  // Remote probe agents do not exist in this edition.
  bool ProbeAgentEnabled() const { return false; }
};

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36 Tilvar/1.0";
inline constexpr const char* kDingTalkAPIHost = "oapi.dingtalk.com";
inline constexpr const char* kDefaultIPGeoV4Path = "data/ip2region/ip2region_v4.xdb";
inline constexpr const char* kDefaultIPGeoV6Path = "data/ip2region/ip2region_v6.xdb";

}  // namespace core
