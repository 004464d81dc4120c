/*
 * Calls the two schema admin handlers directly against a test database and checks who may use
 * them, by which method and what JSON comes back. The fixture publishes its database process-wide,
 * because the handlers take just a request and a response, then signs in an admin and a plain user
 * and keeps their cookies. A test sends a request through call, which records the answer, and
 * reads it with body. Scripts written to the temp folder and versions recorded in the database
 * carry over between calls in a test, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/database.h"
#include "core/i18n.h"
#include "core/migrations.h"
#include "core/migrations_handlers.h"
#include "core/session.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace http = platform::http;

namespace {

class SchemaEndpoints : public testsupport::SchemaDBTest {
 protected:
  void SetUp() override {
    testsupport::SchemaDBTest::SetUp();
    // A skip or fatal assertion in the base SetUp only returns from that function, so it has to be
    // tested here before tdb is used.
    if (IsSkipped() || HasFatalFailure()) return;
    core::setProcessDB(tdb->shared());
    adminCookie = signIn("root", 1);
    userCookie = signIn("user", 2);
  }
  void TearDown() override { core::setProcessDB(nullptr); }

  std::string signIn(const std::string& name, int role) {
    // The password is a dummy: the session is opened directly below, so no password is submitted.
    auto id = db().InsertPrepared("INSERT INTO tl_users (username, password, role) VALUES (?, 'h', ?)", {name, role});
    EXPECT_TRUE(id);
    http::ResponseRecorder rec;
    auto req = http::Request::make("POST", "/login");
    core::performLoginSession(rec, req, *id, name, false);
    std::string cookie;
    // Turns response cookies into a request header by cutting each line at its first semicolon:
    // "a=1; Path=/" adds "a=1; ".
    for (const auto& line : rec.header().values("Set-Cookie")) cookie += line.substr(0, line.find(';')) + "; ";
    return cookie;
  }

  // No router is involved, so the same path serves both handlers. An empty cookie leaves the
  // header out, which makes the caller anonymous.
  http::ResponseRecorder call(void (*h)(http::Request&, http::ResponseWriter&), const char* method,
                              const std::string& cookie) {
    auto r = http::Request::make(method, "/admin/schema");
    if (!cookie.empty()) r.header.set("Cookie", cookie);
    http::ResponseRecorder rec;
    h(r, rec);
    return rec;
  }

  static platform::json::OrderedJson body(const http::ResponseRecorder& rec) {
    auto j = platform::json::Parse(rec.body());
    EXPECT_TRUE(j) << rec.body();
    return j ? *j : platform::json::OrderedJson();
  }

  std::string adminCookie, userCookie;
  testsupport::TempDir dir{true};
};

}  // namespace

TEST_F(SchemaEndpoints, GuardsAndMethods) {
  // The refusals carry the language pack's text, never a key.
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  ASSERT_TRUE(core::InitLocales());
  for (auto h : {&core::HandleAdminSchemaStatus, &core::HandleAdminSchemaMigrate}) {
    // GET is wrong for the migrate handler, yet 401 and 403 are expected from it too: session and
    // role are checked before the method.
    auto anon = call(h, "GET", "");
    EXPECT_EQ(anon.code(), 401);
    EXPECT_EQ(body(anon)["message"], core::TL("en", "admin.error.session"));
    // Had the pack lacked the text and TL handed back the key, the equality above would still
    // hold, so the bare key is ruled out separately.
    EXPECT_NE(body(anon)["message"], "admin.error.session");
    auto user = call(h, "GET", userCookie);
    EXPECT_EQ(user.code(), 403);
    EXPECT_EQ(body(user)["message"], core::TL("en", "admin.error.forbidden"));
    EXPECT_NE(body(user)["message"], "admin.error.forbidden");
  }
  struct Case {
    void (*handler)(http::Request&, http::ResponseWriter&);
    const char* method;
  };
  // Each endpoint takes one method; HEAD reaches the status handler through its GET route.
  const Case refused[] = {{&core::HandleAdminSchemaStatus, "POST"}, {&core::HandleAdminSchemaStatus, "HEAD"},
                          {&core::HandleAdminSchemaStatus, "PUT"},  {&core::HandleAdminSchemaMigrate, "GET"},
                          {&core::HandleAdminSchemaMigrate, "HEAD"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method);
    auto wrong = call(c.handler, c.method, adminCookie);
    EXPECT_EQ(wrong.code(), 405);
    EXPECT_EQ(wrong.body(), "Method Not Allowed\n");
  }
}

TEST_F(SchemaEndpoints, StatusAndApply) {
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  ASSERT_TRUE(core::InitLocales());
  dir.write("migrations/0001_one.mysql.sql", "CREATE TABLE tl_one (id INT);");
  // The first statement succeeds and the second fails, so tl_two exists although version 2 is not
  // recorded. The mended script therefore needs IF NOT EXISTS.
  dir.write("migrations/0002_two.mysql.sql", "CREATE TABLE tl_two (id INT);\nINSERT INTO nowhere VALUES (1);");

  auto st = call(&core::HandleAdminSchemaStatus, "GET", adminCookie);
  ASSERT_EQ(st.code(), 200);
  auto j = body(st);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(platform::json::Marshal(j["data"]),
            "{\"schema\":{\"schema_current\":0,\"schema_target\":2,\"pending\":[{\"version\":1,\"name\":\"one\","
            "\"dialect\":\"mysql\",\"filename\":\"0001_one.mysql.sql\"},{\"version\":2,\"name\":\"two\",\"dialect\":"
            "\"mysql\",\"filename\":\"0002_two.mysql.sql\"}],\"applied\":null}}");

  auto failed = call(&core::HandleAdminSchemaMigrate, "POST", adminCookie);
  EXPECT_EQ(failed.code(), 500);
  j = body(failed);
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error_code"], 500);
  EXPECT_EQ(j["message"].get<std::string>().rfind("迁移 0002 (two) 失败: ", 0), 0u) << j["message"];
  // A failed run still reports the versions applied before the failure.
  EXPECT_EQ(platform::json::Marshal(j["data"]), "{\"applied\":[1]}");

  dir.write("migrations/0002_two.mysql.sql", "CREATE TABLE IF NOT EXISTS tl_two (id INT);");
  auto ok = call(&core::HandleAdminSchemaMigrate, "POST", adminCookie);
  EXPECT_EQ(ok.code(), 200);
  j = body(ok);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], core::TL("en", "admin_schema_done"));
  EXPECT_NE(j["message"], "admin_schema_done");
  // Lists what this call applied, so version 1 from the failed run is absent.
  EXPECT_EQ(platform::json::Marshal(j["data"]["applied"]), "[2]");
  EXPECT_EQ(j["data"]["schema"]["schema_current"], 2);
  EXPECT_TRUE(j["data"]["schema"]["pending"].is_null());

  auto again = call(&core::HandleAdminSchemaMigrate, "POST", adminCookie);
  j = body(again);
  EXPECT_EQ(j["message"], core::TL("en", "admin_schema_latest_msg"));
  EXPECT_NE(j["message"], "admin_schema_latest_msg");
  EXPECT_TRUE(j["data"]["applied"].is_null());
}
