/*
 * Builds a site on disk for a test. The database comes first, because its options, like the
 * server's port, go into the default config. The caller's sections are merged over that, and then
 * config.json, the copied site directories and the install lock are written. The server is not
 * started here, and a later change to config reaches the disk when writeConfig() runs again.
 */
#include "support/installed_site.h"

#include <ctime>

#include "core/session.h"

namespace testsupport {

platform::Result<std::unique_ptr<InstalledSite>> InstalledSite::create(nlohmann::json sections) {
  auto db = TestDatabase::create(true);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<InstalledSite> s(new InstalledSite());
  s->database = std::move(*db);
  const auto& o = s->database->options();
  s->config = {
      {"server", {{"host", ""}, {"port", s->server.port()}}},
      {"database",
       {{"host", o.host}, {"port", o.port}, {"user", o.user}, {"password", o.password}, {"database", o.database},
        {"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"}}},
      {"app", {{"name", "Tilvar"}}},
      {"admin", {{"username", "root"}, {"site_url", "http://127.0.0.1:" + std::to_string(s->server.port())}}},
      {"ipgeo",
       {{"v4_xdb_path", "data/ip2region/ip2region_v4.xdb"}, {"v6_xdb_path", "data/ip2region/ip2region_v6.xdb"}}},
      {"language", {{"default", "en"}, {"available", {"en", "zh-cn"}}, {"enable_switch", false}}},
  };
  // The merge goes one level deep: {"language":{"enable_switch":true}} keeps default and
  // available, while an object or array nested inside a section replaces the old value whole.
  for (auto& [k, v] : sections.items()) {
    if (v.is_object() && s->config.contains(k))
      s->config[k].update(v);
    else
      s->config[k] = v;
  }
  s->writeConfig();
  for (const char* dir : {"template", "static", "language"}) s->server.copyFromSource(std::string("site/") + dir, dir);
  s->server.writeFile("cache/install.lock", "Tilvar (tilvar) installed!\n");
  // A worker switched off in config.json alone reads as unset and the worker runs; the runtime
  // settings carry the switch, so a test asking for the worker off gets it off.
  if (auto m = sections.find("monitor"); m != sections.end() && m->is_object() &&
                                         m->value("worker_enabled", true) == false)
    s->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  return s;
}

void InstalledSite::writeConfig() { server.writeFile("config.json", config.dump(2)); }

SiteUser InstalledSite::addUser(const std::string& name, int role) {
  std::string token = core::generateToken();
  int64_t now = std::time(nullptr);
  // The row holds the token's digest while the cookie carries the token itself; the session
  // expires 3600 seconds from now.
  auto id = database->db().InsertPrepared(
      "INSERT INTO tl_users (username, password, role, status, created_at, updated_at, login_token, token_expire_at) "
      "VALUES (?, '', ?, 1, ?, ?, ?, ?)",
      {name, role, now, now, core::tokenDigest(token), now + 3600});
  SiteUser u;
  // A failed insert returns the default SiteUser, recognisable by id 0 and an empty cookie.
  if (!id) return u;
  u.id = *id;
  u.name = name;
  u.cookie = "wq_token=" + token + "; wq_uid=" + std::to_string(*id) + "; wq_uname=" + core::encodeSessionName(name);
  return u;
}

}  // namespace testsupport
