/*
 * Converts between the JSON document and the configuration structs. decodeConfig walks the
 * sections through Fields, asks for errors once at the end, and then parses the proxy ranges.
 * coreConfigFileJSON builds the document to be saved and leaves out mail, dingtalk, monitor and
 * probe_agent, which have builders of their own. Key names are spelled both in a decoder and in a
 * builder, and the two must agree or a saved value is not found at the next load. Nothing here
 * keeps state or touches a file.
 */
#include "core/config_json.h"

namespace core {

using platform::json::Fields;
using platform::json::OrderedJson;

// Returns no error of its own: callers check result() on the outer Fields after all sections are
// read. The keys must stay the ones mailJSON writes.
void decodeMail(Fields& f, MailConfig& m) {
  f.get("enable", m.enable).get("smtp_host", m.smtp_host).get("smtp_port", m.smtp_port);
  f.get("smtp_user", m.smtp_user).get("smtp_pass", m.smtp_pass).get("from_email", m.from_email);
  f.get("from_name", m.from_name).get("alert_email", m.alert_email);
  f.get("daily_limit_alert", m.daily_limit_alert);
}

// Counterpart of dingTalkJSON. An empty webhook_host_allowlist is written there as null, so null
// is an ordinary value for that key here.
void decodeDingTalk(Fields& f, DingTalkConfig& d) {
  f.get("enabled", d.enabled).get("allow_insecure_webhook", d.allow_insecure_webhook);
  f.get("webhook_host_allowlist", d.webhook_host_allowlist).get("daily_limit_alert", d.daily_limit_alert);
  f.get("message_format", d.message_format).get("at_all_on_down", d.at_all_on_down);
  f.get("timeout_sec", d.timeout_sec).get("aggregate_window_sec", d.aggregate_window_sec);
}

// Counterpart of monitorJSON; a setting added to one needs the same key in the other. No range is
// checked here, so code that uses an interval or a limit cannot take from this step that it is
// positive. The reminder intervals are the only list and may arrive as null.
void decodeMonitor(Fields& f, MonitorConfig& m) {
  f.get("worker_enabled", m.worker_enabled).get("default_interval_sec", m.default_interval_sec);
  f.get("min_interval_sec", m.min_interval_sec).get("default_timeout_sec", m.default_timeout_sec);
  f.get("max_monitors_per_user", m.max_monitors_per_user).get("log_retention_days", m.log_retention_days);
  f.get("alert_cooldown_sec", m.alert_cooldown_sec);
  f.get("alert_reminder_intervals_sec", m.alert_reminder_intervals_sec);
  f.get("alert_max_down_mails", m.alert_max_down_mails).get("user_agent", m.user_agent);
  f.get("scheduler_tick_sec", m.scheduler_tick_sec).get("batch_size", m.batch_size);
  f.get("max_concurrent_probes", m.max_concurrent_probes);
}

// Counterpart of probeAgentJSON, with the same five keys.
void decodeProbeAgent(Fields& f, ProbeAgentConfig& p) {
  f.get("enabled", p.enabled).get("agent_secret", p.agent_secret).get("default_node_id", p.default_node_id);
  f.get("task_batch_size", p.task_batch_size).get("node_offline_sec", p.node_offline_sec);
}

// Shared by decodeConfig and diskIPGeoPathsComplete, so the load and the check of the file look
// for the paths under the same keys.
void decodeIPGeo(Fields& f, IPGeoConfig& g) {
  f.get("v4_xdb_path", g.v4_xdb_path).get("v6_xdb_path", g.v6_xdb_path);
}

namespace {
// Each entry parsed once here, so a request only compares bytes; one that is no address or
// range fails the load, since a typo would silently trust or distrust a whole network.
platform::Result<std::vector<platform::net::IPPrefix>> parseTrustedProxies(const std::vector<std::string>& list) {
  // All or nothing: the first bad entry ends the parse with an error and no partial list is
  // returned. An empty input gives an empty list, which is a valid result.
  std::vector<platform::net::IPPrefix> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    auto p = platform::net::IPPrefix::parse(entry);
    if (!p) {
      std::string quoted;
      // Quoting as a JSON string makes the entry's limits visible in the message. An entry of 100
      // bytes is shown as its first 80 and "..."; one of exactly 80 is shown whole.
      platform::json::AppendString(quoted, entry.size() > 80 ? entry.substr(0, 80) + "..." : entry);
      return platform::fail("server.trusted_proxies: " + quoted +
                            " is not an IP address or CIDR range (e.g. \"10.0.0.0/8\", \"2001:db8::/32\", \"192.0.2.7\")");
    }
    out.push_back(*p);
  }
  return out;
}
}  // namespace

// Fills c in place. After an error c may already hold some sections, so the caller has to drop it,
// as LoadConfig does with its local Config.
platform::Result<void> decodeConfig(const OrderedJson& doc, Config& c) {
  Fields f(doc, "Config");
  // Holds the entries as text until the document as a whole has decoded; stays unset when the key
  // is absent.
  std::optional<std::vector<std::string>> trusted;
  f.object("server", [&](Fields& s) {
    s.get("host", c.server.host).get("port", c.server.port);
    s.get("max_connections", c.server.max_connections).get("max_connections_per_ip", c.server.max_connections_per_ip);
    // The presence test keeps two cases apart: without the key trusted stays unset and the
    // built-in ranges apply, while [] sets an empty list that names no proxy at all. Reading
    // without the test would merge the two.
    if (s.present("trusted_proxies")) s.get("trusted_proxies", trusted.emplace());
  });
  f.object("database", [&](Fields& s) {
    auto& d = c.database;
    // A port written by hand is often a number; the file keeps the text form.
    s.get("host", d.host).getTextOrInteger("port", d.port).get("user", d.user).get("password", d.password);
    s.get("database", d.database).get("charset", d.charset).get("collation", d.collation);
    s.get("max_open_conns", d.max_open_conns).get("max_idle_conns", d.max_idle_conns);
  });
  f.object("app", [&](Fields& s) {
    auto& a = c.app;
    s.get("name", a.name);
    s.get("logo_type", a.logo_type).get("logo", a.logo).get("logo_icon", a.logo_icon);
    s.get("logo_icon_color", a.logo_icon_color).get("logo_icon_shape", a.logo_icon_shape);
    s.get("logo_icon_size", a.logo_icon_size).get("logo_font_size", a.logo_font_size);
    s.get("logo_text_color", a.logo_text_color);
    s.get("user_logo_type", a.user_logo_type).get("user_logo", a.user_logo).get("user_logo_icon", a.user_logo_icon);
    s.get("user_logo_icon_color", a.user_logo_icon_color).get("user_logo_icon_shape", a.user_logo_icon_shape);
    s.get("user_logo_icon_size", a.user_logo_icon_size).get("user_logo_font_size", a.user_logo_font_size);
    s.get("user_logo_text_color", a.user_logo_text_color);
    s.get("favicon_url", a.favicon_url).get("favicon_revision", a.favicon_revision);
    s.get("keywords", a.keywords).get("description", a.description).get("debug", a.debug);
    s.get("register_enabled", a.register_enabled).get("footer_show_dev_version", a.footer_show_dev_version);
    s.get("item_url_secret", a.item_url_secret).get("trust_forwarded_host", a.trust_forwarded_host);
  });
  f.object("admin", [&](Fields& s) { s.get("username", c.admin.username).get("site_url", c.admin.site_url); });
  // This section and the next three are read although coreConfigFileJSON does not write them.
  // keepLegacyRuntimeSections is what carries them through a save.
  f.object("mail", [&](Fields& s) { decodeMail(s, c.mail); });
  f.object("dingtalk", [&](Fields& s) { decodeDingTalk(s, c.dingtalk); });
  f.object("monitor", [&](Fields& s) { decodeMonitor(s, c.monitor); });
  f.object("probe_agent", [&](Fields& s) { decodeProbeAgent(s, c.probe_agent); });
  // Three cases: a section that is present is decoded, an explicit null clears the setting, and an
  // absent key leaves c.oauth2 as it came in.
  if (f.present("oauth2")) {
    // Created before any key is read, since the lambda below dereferences it. An already filled
    // struct is kept and read into.
    if (!c.oauth2) c.oauth2.emplace();
    f.object("oauth2", [&](Fields& s) {
      auto& o = *c.oauth2;
      s.get("enabled", o.enabled).get("provider", o.provider).get("client_id", o.client_id);
      s.get("client_secret", o.client_secret).get("authorize_url", o.authorize_url);
      s.get("token_url", o.token_url).get("userinfo_url", o.userinfo_url).get("redirect_uri", o.redirect_uri);
      s.get("scopes", o.scopes).get("logout_url", o.logout_url);
      s.get("disable_local_login", o.disable_local_login).get("enable_local_login", o.enable_local_login);
      s.get("disable_local_register", o.disable_local_register);
      s.get("enable_local_register", o.enable_local_register);
      s.get("cookie_secure", o.cookie_secure).get("trust_email_link", o.trust_email_link);
      s.get("session_embed_url", o.session_embed_url);
    });
  } else if (const OrderedJson* v = f.find("oauth2"); v && v->is_null()) {
    c.oauth2.reset();
  }
  f.object("ipgeo", [&](Fields& s) { decodeIPGeo(s, c.ipgeo); });
  f.object("language", [&](Fields& s) {
    s.get("default", c.language.default_).get("available", c.language.available);
    s.get("enable_switch", c.language.enable_switch);
  });
  // Asked before the proxy entries are parsed, so a value of the wrong type is reported as such
  // and not as a bad range.
  if (auto r = f.result(); !r) return r;
  if (trusted) {
    auto ranges = parseTrustedProxies(*trusted);
    if (!ranges) return std::unexpected(ranges.error());
    // Assigned only when every entry has parsed; until then the field in c is unchanged.
    c.server.trusted_proxies = std::move(*ranges);
  }
  return {};
}

namespace {
// An empty list becomes null and not [], so the key stays in the document.
OrderedJson stringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return OrderedJson(v);
}
// The same rule for whole numbers: {300, 900} becomes [300, 900] and an empty vector becomes null.
OrderedJson intList(const std::vector<std::int64_t>& v) {
  if (v.empty()) return nullptr;
  return OrderedJson(v);
}
// An unset flag keeps its key with the value null, unlike putOpt below, which drops the key.
OrderedJson optFlag(const std::optional<bool>& b) {
  if (!b) return nullptr;
  return *b;
}
// omitempty helpers
void putStr(OrderedJson& o, const char* k, const std::string& v) {
  // Leaving the key out loses nothing as long as the struct starts with an empty text, because the
  // absent key then reads back as what was saved. The same condition holds for putInt and putBool
  // with 0 and false.
  if (!v.empty()) o[k] = v;
}
void putInt(OrderedJson& o, const char* k, std::int64_t v) {
  // Only 0 is left out; a negative number is written. After a reload a stored 0 and a missing key
  // cannot be told apart.
  if (v != 0) o[k] = v;
}
void putBool(OrderedJson& o, const char* k, bool v) {
  // Only true reaches the file. Use putOpt where a deliberate false has to survive.
  if (v) o[k] = true;
}
void putOpt(OrderedJson& o, const char* k, const std::optional<bool>& v) {
  // A flag set to false is written, so unset, false and true remain three separate states after a
  // reload.
  if (v) o[k] = *v;
}
}  // namespace

// Writes each field even when it is blank or 0, so the section has the same keys whatever is set.
OrderedJson mailJSON(const MailConfig& m) {
  OrderedJson o = OrderedJson::object();
  o["enable"] = m.enable;
  o["smtp_host"] = m.smtp_host;
  o["smtp_port"] = m.smtp_port;
  o["smtp_user"] = m.smtp_user;
  o["smtp_pass"] = m.smtp_pass;
  o["from_email"] = m.from_email;
  o["from_name"] = m.from_name;
  o["alert_email"] = m.alert_email;
  o["daily_limit_alert"] = m.daily_limit_alert;
  return o;
}

OrderedJson dingTalkJSON(const DingTalkConfig& d) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = d.enabled;
  o["allow_insecure_webhook"] = d.allow_insecure_webhook;
  // The one field whose form changes: an empty list goes out as null.
  o["webhook_host_allowlist"] = stringList(d.webhook_host_allowlist);
  o["daily_limit_alert"] = d.daily_limit_alert;
  o["message_format"] = d.message_format;
  o["at_all_on_down"] = d.at_all_on_down;
  o["timeout_sec"] = d.timeout_sec;
  o["aggregate_window_sec"] = d.aggregate_window_sec;
  return o;
}

// The fields go out as they are, zeros included, so a 0 stays visible as a chosen value instead of
// turning into a missing key.
OrderedJson monitorJSON(const MonitorConfig& m) {
  OrderedJson o = OrderedJson::object();
  o["worker_enabled"] = m.worker_enabled;
  o["default_interval_sec"] = m.default_interval_sec;
  o["min_interval_sec"] = m.min_interval_sec;
  o["default_timeout_sec"] = m.default_timeout_sec;
  o["max_monitors_per_user"] = m.max_monitors_per_user;
  o["log_retention_days"] = m.log_retention_days;
  o["alert_cooldown_sec"] = m.alert_cooldown_sec;
  o["alert_reminder_intervals_sec"] = intList(m.alert_reminder_intervals_sec);
  o["alert_max_down_mails"] = m.alert_max_down_mails;
  o["user_agent"] = m.user_agent;
  o["scheduler_tick_sec"] = m.scheduler_tick_sec;
  o["batch_size"] = m.batch_size;
  o["max_concurrent_probes"] = m.max_concurrent_probes;
  return o;
}

// A blank agent_secret is still written, as an empty text.
OrderedJson probeAgentJSON(const ProbeAgentConfig& p) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = p.enabled;
  o["agent_secret"] = p.agent_secret;
  o["default_node_id"] = p.default_node_id;
  o["task_batch_size"] = p.task_batch_size;
  o["node_offline_sec"] = p.node_offline_sec;
  return o;
}

// Builds the document anew from c. A key in the old file that has no field in Config is not
// carried over; the legacy runtime sections survive only because SaveConfig adds them afterwards.
// A new setting therefore has to be added here as well as in decodeConfig.
OrderedJson coreConfigFileJSON(const Config& c) {
  OrderedJson root = OrderedJson::object();

  OrderedJson server = OrderedJson::object();
  server["host"] = c.server.host;
  server["port"] = c.server.port;
  // A limit of 0 or below is left out, and so is the one on the next line; a value of 500 is
  // written as it is.
  if (c.server.max_connections > 0) server["max_connections"] = c.server.max_connections;
  if (c.server.max_connections_per_ip > 0) server["max_connections_per_ip"] = c.server.max_connections_per_ip;
  // An empty list is written as [] and not dropped, because decodeConfig gives the two different
  // meanings. The entries are the text form of the parsed ranges, not the strings as they were
  // typed.
  if (c.server.trusted_proxies) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : *c.server.trusted_proxies) list.push_back(p.str());
    server["trusted_proxies"] = std::move(list);
  }
  root["server"] = std::move(server);

  const auto& d = c.database;
  OrderedJson db = OrderedJson::object();
  db["host"] = d.host;
  // Goes out as text: a hand-written 3306 becomes "3306" at the first save, and decodeConfig takes
  // both.
  db["port"] = d.port;
  db["user"] = d.user;
  db["password"] = d.password;
  db["database"] = d.database;
  db["charset"] = d.charset;
  db["collation"] = d.collation;
  db["max_open_conns"] = d.max_open_conns;
  db["max_idle_conns"] = d.max_idle_conns;
  root["database"] = std::move(db);

  const auto& a = c.app;
  OrderedJson app = OrderedJson::object();
  // Written even when blank, while the other texts of this section go through putStr and vanish
  // when empty.
  app["name"] = a.name;
  putStr(app, "logo_type", a.logo_type);
  putStr(app, "logo", a.logo);
  putStr(app, "logo_icon", a.logo_icon);
  putStr(app, "logo_icon_color", a.logo_icon_color);
  putStr(app, "logo_icon_shape", a.logo_icon_shape);
  putInt(app, "logo_icon_size", a.logo_icon_size);
  putInt(app, "logo_font_size", a.logo_font_size);
  putStr(app, "logo_text_color", a.logo_text_color);
  putStr(app, "user_logo_type", a.user_logo_type);
  putStr(app, "user_logo", a.user_logo);
  putStr(app, "user_logo_icon", a.user_logo_icon);
  putStr(app, "user_logo_icon_color", a.user_logo_icon_color);
  putStr(app, "user_logo_icon_shape", a.user_logo_icon_shape);
  putInt(app, "user_logo_icon_size", a.user_logo_icon_size);
  putInt(app, "user_logo_font_size", a.user_logo_font_size);
  putStr(app, "user_logo_text_color", a.user_logo_text_color);
  putStr(app, "favicon_url", a.favicon_url);
  putInt(app, "favicon_revision", a.favicon_revision);
  putStr(app, "keywords", a.keywords);
  putStr(app, "description", a.description);
  app["debug"] = a.debug;
  // When this flag is unset the file shows null for it, whereas footer_show_dev_version on the
  // next line would be missing altogether.
  app["register_enabled"] = optFlag(a.register_enabled);
  putOpt(app, "footer_show_dev_version", a.footer_show_dev_version);
  putStr(app, "item_url_secret", a.item_url_secret);
  putBool(app, "trust_forwarded_host", a.trust_forwarded_host);
  root["app"] = std::move(app);

  OrderedJson admin = OrderedJson::object();
  admin["username"] = c.admin.username;
  admin["site_url"] = c.admin.site_url;
  root["admin"] = std::move(admin);

  // Without the struct the section is left out, and the next load leaves oauth2 unset. With it,
  // even a blank client_id is written, so a half-filled form is kept.
  if (c.oauth2) {
    const auto& o = *c.oauth2;
    OrderedJson oa = OrderedJson::object();
    oa["enabled"] = o.enabled;
    putStr(oa, "provider", o.provider);
    oa["client_id"] = o.client_id;
    oa["client_secret"] = o.client_secret;
    oa["authorize_url"] = o.authorize_url;
    oa["token_url"] = o.token_url;
    oa["userinfo_url"] = o.userinfo_url;
    oa["redirect_uri"] = o.redirect_uri;
    putStr(oa, "scopes", o.scopes);
    putStr(oa, "logout_url", o.logout_url);
    // The disable and enable flags are stored independently. This code does not settle which one
    // wins when both are set.
    putOpt(oa, "disable_local_login", o.disable_local_login);
    putOpt(oa, "enable_local_login", o.enable_local_login);
    putOpt(oa, "disable_local_register", o.disable_local_register);
    putOpt(oa, "enable_local_register", o.enable_local_register);
    putBool(oa, "cookie_secure", o.cookie_secure);
    putBool(oa, "trust_email_link", o.trust_email_link);
    putStr(oa, "session_embed_url", o.session_embed_url);
    root["oauth2"] = std::move(oa);
  }

  OrderedJson ipgeo = OrderedJson::object();
  // SaveConfig fills blank paths before calling this, so a file it writes names both.
  ipgeo["v4_xdb_path"] = c.ipgeo.v4_xdb_path;
  ipgeo["v6_xdb_path"] = c.ipgeo.v6_xdb_path;
  root["ipgeo"] = std::move(ipgeo);

  OrderedJson lang = OrderedJson::object();
  lang["default"] = c.language.default_;
  // An empty list drops the key here, where stringList would have written null.
  if (!c.language.available.empty()) lang["available"] = c.language.available;
  lang["enable_switch"] = c.language.enable_switch;
  root["language"] = std::move(lang);
  return root;
}

}  // namespace core
