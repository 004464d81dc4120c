// The mail preview and the test mail of the running server, with a local SMTP sink.
#include "admin/admin_site.h"
#include "admin/mail_preview.h"
#include "support/smtp_sink.h"

using namespace admintest;
using nlohmann::json;

TEST(AdminMailTest, RecipientPattern) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {{"ops@example.com", true}, {"a.b+c%d@sub.example.io", true}, {"ops@example.c", false},
               {"ops.example.com", false}, {"ops@example", false},         {"o ps@example.com", false},
               {"ops@exa_mple.com", false}, {"", false}};
  // The refused rows differ in one point each: a one-letter ending, a missing @, no dot in the
  // domain, a space, an underscore in the domain.
  for (const auto& c : cases) EXPECT_EQ(admin::validTestRecipient(c.addr), c.ok) << c.addr;
}

TEST(AdminMailTest, StoredPasswordStaysWithItsServer) {
  core::MailConfig saved;
  saved.smtp_host = "smtp.example.com";
  saved.smtp_user = "ops";
  saved.smtp_pass = "secret";
  // An empty password or *** means that the stored one is to be used, which is allowed only while
  // host and user stay the same. The host is compared trimmed and without regard to case. A newly
  // typed password may go to any host, as it reveals nothing stored.
  struct Case {
    const char* host;
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {"smtp.example.com", "ops", "***", true},  {"SMTP.example.com ", "ops", "", true},
      {"evil.example", "ops", "***", false},     {"smtp.example.com", "other", "", false},
      {"evil.example", "ops", "new-secret", true},
  };
  for (const auto& c : cases) {
    admin::adminMailTestOverrides o;
    o.SmtpPass = c.pass;
    // The merged copy still carries the stored password, so the typed text in the overrides is
    // what tells a new password from a kept one.
    core::MailConfig merged = saved;
    merged.smtp_host = c.host;
    merged.smtp_user = c.user;
    EXPECT_EQ(admin::storedPasswordMayBeUsed(saved, merged, o), c.ok) << c.host << " " << c.user << " " << c.pass;
  }
  // Nothing stored, nothing to leak.
  saved.smtp_pass.clear();
  core::MailConfig merged = saved;
  merged.smtp_host = "evil.example";
  EXPECT_TRUE(admin::storedPasswordMayBeUsed(saved, merged, {}));
}

TEST(AdminMailE2E, PreviewAndTestMailThroughTheSink) {
  // The sink has to exist first, because its port goes into the settings that the site is
  // installed with.
  testsupport::SmtpSink sink;
  json mail = {{"enable", false},         {"smtp_host", "127.0.0.1"},
               {"smtp_port", sink.port()}, {"smtp_user", "ops"},
               {"smtp_pass", "stored-pw"}, {"from_email", "noreply@example.test"},
               {"daily_limit_alert", 1}};
  TILVAR_INSTALLED_SITE(site, json({{"mail", mail}}).dump());
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  // Spaces and capitals are put into the address on purpose; the test mail is later expected at
  // the trimmed, lower-case form.
  ASSERT_TRUE(site->database->db()
                  .UpdatePrepared("UPDATE tl_users SET email = ? WHERE id = ?", {" Root@Example.TEST ", admin.id})
                  .has_value());
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string prefix = packText("en", "admin.mail.test_subject_prefix");

  // Preview: the down mail by default, the recovery mail for its type in any case.
  auto preview = [&](const std::string& q) {
    auto r = *site->server.get("/admin/api/mail/preview" + q, {{"Cookie", admin.cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  };
  // A missing and an unknown template name both fall back to the down mail instead of giving an
  // error.
  for (const std::string q : {"", "?template=nothing"}) {
    auto p = preview(q);
    EXPECT_EQ(p["success"], true);
    EXPECT_EQ(p["data"]["template"], "monitor_down");
    EXPECT_FALSE(p["data"]["subject"].get<std::string>().empty());
    EXPECT_TRUE(contains(p["data"]["html"].get<std::string>(), "<"));
  }
  // In a query string + stands for a space, so this name arrives with blanks around it and in
  // mixed case.
  EXPECT_EQ(preview("?template=+Monitor_RECOVERY+")["data"]["template"], "monitor_recovery");
  auto head = *site->server.request("HEAD", "/admin/api/mail/preview", {{"Cookie", admin.cookie}});
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(site->server.get("/admin/api/mail/preview")->status, 401);
  EXPECT_EQ(site->server.get("/admin/api/mail/preview", {{"Cookie", user.cookie}})->status, 403);
  EXPECT_EQ(postJSON(*site, "/admin/api/mail/test", user.cookie, "{}").status, 403);

  // {} goes to the administrator's address with the stored settings, while mail is off;
  // the second one shows a test mail neither waits for nor spends the daily limit of 1.
  for (int i = 0; i < 2; ++i) {
    // An empty object overrides nothing, so recipient, template and server settings all come from
    // their defaults or from storage.
    auto r = postJSON(*site, "/admin/api/mail/test", admin.cookie, "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = jsonOf(r);
    EXPECT_EQ(j["data"]["to"], "root@example.test");
    EXPECT_EQ(j["data"]["template"], "monitor_down");
    EXPECT_TRUE(j["data"]["subject"].get<std::string>().starts_with(prefix)) << j;
    EXPECT_EQ(j["data"]["message"], packText("en", "admin.mail.test_sent"));
  }
  auto msgs = sink.messages();
  // One message per round, each with a single recipient, so no copy went elsewhere.
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].rcpt.size(), 1u);
  EXPECT_TRUE(contains(msgs[0].rcpt[0], "<root@example.test>")) << msgs[0].rcpt[0];
  EXPECT_EQ(msgs[0].authUser, "ops");
  EXPECT_EQ(msgs[0].authPass, "stored-pw");

  // Refusals: none of them opens a connection to any SMTP server.
  int connections = sink.connections();
  const std::string toNotText = "The field \"to\" must be a string.";
  // These two checks pin the pattern and the word that toNotText was put together from; if a pack
  // text changes, the test stops here and not at a puzzling mismatch below.
  ASSERT_EQ(packText("en", "error_json_field"), "The field \"%s\" must be %s.");
  ASSERT_EQ(packText("en", "json_kind_string"), "a string");
  // The two password rows change the host or the user while leaving the password as *** or blank,
  // and so ask for the stored one in a place it does not belong to. The last body is well-formed
  // JSON, so its size of over 70000 bytes is what gets it refused.
  struct Refusal {
    std::string body, message;
  } refusals[] = {
      {R"({"to":"ops@example.c"})", packText("en", "admin.mail.invalid_test_email")},
      {R"({"to":"no-at-sign.example.com"})", packText("en", "admin.mail.invalid_test_email")},
      {R"({"mail":{"smtp_host":"smtp.elsewhere.example","smtp_pass":"***"}})", packText("en", "admin.mail.pass_required")},
      {R"({"mail":{"smtp_user":"other","smtp_pass":" "}})", packText("en", "admin.mail.pass_required")},
      {R"({"to":5})", toNotText},
      {"{\"to\":\"" + std::string(70000, 'a') + "\"}", packText("en", "admin.error.json")},
  };
  for (const auto& c : refusals) {
    auto r = postJSON(*site, "/admin/api/mail/test", admin.cookie, c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(jsonOf(r), json({{"message", c.message}, {"success", false}})) << r.body;
  }
  // The count was taken before the loop, so even a connection that sent no mail would show here.
  EXPECT_EQ(sink.connections(), connections);

  // Host and user unchanged: the stored password is sent; a new port and template apply.
  auto r = postJSON(*site, "/admin/api/mail/test", admin.cookie,
                    json({{"to", "Second@Example.test"},
                          {"template", "monitor_recovery"},
                          {"mail", {{"smtp_host", " 127.0.0.1 "}, {"smtp_user", "ops"}, {"smtp_pass", "***"},
                                    {"smtp_port", -1}, {"from_name", "Probe Desk"}}}})
                        .dump());
  // The host was sent with spaces around it and still counts as unchanged, so *** could stand for
  // the stored password. Port -1 is not usable; as the mail reaches the sink, the stored port must
  // have stayed in force.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonOf(r)["data"]["template"], "monitor_recovery");
  // The sink's list keeps growing, so the new mail is the third, at index 2. It shows the
  // lower-cased recipient and the sender name that was given for this one request.
  msgs = sink.messages();
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_EQ(msgs[2].rcpt.size(), 1u);
  EXPECT_TRUE(contains(msgs[2].rcpt[0], "<second@example.test>")) << msgs[2].rcpt[0];
  EXPECT_EQ(msgs[2].authPass, "stored-pw");
  EXPECT_TRUE(contains(msgs[2].data, "Probe Desk")) << msgs[2].data;

  // Nothing was stored by a test.
  EXPECT_EQ(runtimeFile(*site)["mail"]["smtp_port"], sink.port());
}
