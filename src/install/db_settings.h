#pragma once
// The wizard's database step: the defaults, the posted settings saved into config.json,
// the connection test, and the strict reading of the settings that the schema import
// and the final step open the database with.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_types.h"
#include "core/json_body.h"
#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace install {

// Server 0.0.0.0:8282, database root@127.0.0.1:3306/tilvar utf8mb4, ipgeo paths filled.
core::Config defaultInstallConfig();
// Fills empty database fields (a user of blanks counts as empty); never the password.
void normalizeInstallDatabase(core::Config* cfg);
// first trimmed when not empty, else second trimmed.
std::string installDBField(std::string_view first, std::string_view second);

// The JSON body of POST /api/install/check-config.
struct installDBBody {
  std::string db_host, host;
  std::string db_port, port;
  std::string db_user, user;
  std::string db_pass, password;
  std::string db_name, database;
};
// Decodes one JSON object of texts (a number in any of the ten keys fails); the error is
// worded by tr (the wizard's texts of the product's default language when none is given).
platform::Result<installDBBody> decodeInstallDBBody(std::string_view body, const core::Translate& tr = {});

// Copies the body into cfg's database section, fills the blanks and saves config.json.
// A blank posted password keeps the stored one only while host, port and user stay.
platform::Result<void> applyInstallDatabaseJSON(core::Config* cfg, const installDBBody& body);
// Opens (ping and schema patches) and closes a pool; the database name on success.
platform::Result<std::string> probeInstallMySQL(core::Config& cfg);

// An open database of the wizard and the configuration it was opened from.
struct InstallDatabase {
  std::shared_ptr<platform::db::Database> db;
  core::Config cfg;
  InstallDatabase() = default;
  InstallDatabase(InstallDatabase&&) = default;
  InstallDatabase& operator=(InstallDatabase&&) = default;
  ~InstallDatabase();  // closes the pool
};
// Why the strict reading failed: the answer's message and, when there is a cause, error.
struct InstallDBFailure {
  std::string message;
  std::optional<std::string> error;
  // {success false, message, error when present}.
  platform::json::Json toJson() const;
};
// config.json of the working directory decoded as it stands (no LoadConfig defaults),
// blank name/host/port/charset filled, a database user required, then OpenMySQL.
std::expected<InstallDatabase, InstallDBFailure> readInstallDatabaseConfig();

// GET /api/install/database-options
void HandleInstallDatabaseOptions(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET|POST /api/install/check-config
void HandleCheckConfig(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace install
