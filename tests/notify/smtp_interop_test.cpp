// Interoperability with an independent SMTP server (python3-aiosmtpd), implicit TLS and STARTTLS.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "platform/crypto/crypto.h"
#include "notify/mail.h"
#include "support/smtp_sink.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

using namespace notify;

namespace {

// Only exit status 0 counts as available, so a missing interpreter, a missing module or a failed
// shell call all lead to a skip.
bool aiosmtpdAvailable() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

// base64RawURLDecode takes only the URL alphabet without padding, so both are converted first:
// "+/+/" becomes "-_-_" and "Zg==" becomes "Zg". The result is dereferenced unchecked, so callers
// must pass valid base64.
std::string stdBase64Decode(std::string text) {
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return *platform::crypto::base64RawURLDecode(text);
}

// Owns a Python mail server running as a child process. The constructor returns only once the
// child has announced its port, and received mails are read back from the output file.
class AiosmtpdSink {
 public:
  AiosmtpdSink(const std::string& mode, const std::string& outFile) : out_(outFile) {
    const auto& cert = testsupport::sinkCertificate();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own stdin, or it would never see end of input
    // when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(TILVAR_SOURCE_DIR) + "/tests/support/aiosmtpd_sink.py";
    std::vector<std::string> args = {"/usr/bin/python3", "-W", "ignore", script, mode, cert.certFile, cert.keyFile, outFile};
    // posix_spawn wants a null-terminated array of mutable pointers. They point into args, which
    // must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Wait for "READY <port>".
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces, so reads are appended until a newline shows up. Polling in
    // slices of 100 ms lets the 20-second deadline be checked again while the child is silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file is seen here because the parent closed its own copy of the child's stdout. A
      // child that dies early therefore ends the wait at once.
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) throw std::runtime_error("aiosmtpd did not start: " + line);
    // The prefix is six characters long, so "READY 2525" gives 2525; stoi stops at the newline.
    port_ = std::stoi(line.substr(6));
  }
  // Closing stdin is the only stop signal the child gets, so the script has to exit at end of
  // input for waitpid to return. Reaping it here leaves no zombie behind.
  ~AiosmtpdSink() {
    ::close(stdin_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  int port() const { return port_; }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(out_);
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class SmtpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!aiosmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    testsupport::trustSinkCertificate();
    core::ResetConfigState();
    resetDailyCountForTesting();
  }
  void TearDown() override {
    setSMTPDialPortForTesting(nullptr);
    core::ResetConfigState();
  }

  // The mail settings hold no TLS option, so the configured port is all that differs on the
  // client's side between the two tests. The hook swaps in the helper's real port when dialling,
  // so nothing has to listen on 465 or 587.
  void sendThrough(const AiosmtpdSink& sink, int configuredPort) {
    int port = sink.port();
    setSMTPDialPortForTesting([port](int) { return port; });
    nlohmann::json mail = {{"enable", true},          {"smtp_host", "127.0.0.1"},     {"smtp_port", configuredPort},
                           {"smtp_user", "alerts"},   {"smtp_pass", "p@ss word"},     {"from_email", "alerts@x.test"},
                           {"from_name", "Tilvar"},   {"daily_limit_alert", 5}};
    testsupport::loadTestConfig(dir.path().string(), {{"app", {{"name", "Ops"}}}, {"mail", mail}});
    auto r = SendMailHTML("ops@y.test", "监控异常：Shop", html, "monitor_down", 9);
    ASSERT_TRUE(r) << r.error().message;
  }

  void expectDelivered(const AiosmtpdSink& sink) {
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r["mail_from"], "alerts@x.test");
    EXPECT_EQ(r["rcpt_tos"], nlohmann::json::array({"ops@y.test"}));
    auto opts = r["mail_options"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(opts.begin(), opts.end(), "BODY=8BITMIME"), opts.end());
    EXPECT_NE(std::find(opts.begin(), opts.end(), "SMTPUTF8"), opts.end());
    EXPECT_TRUE(r["tls"].get<bool>());
    EXPECT_EQ(r["login"], "alerts");
    EXPECT_EQ(r["password"], "p@ss word");
    std::string content = stdBase64Decode(r["content"]);
    auto sep = content.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(content.substr(0, sep),
              "From: Tilvar <alerts@x.test>\r\nTo: ops@y.test\r\nSubject: =?UTF-8?B?" +
                  platform::crypto::base64StdEncode("监控异常：Shop") +
                  "?=\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64");
    // Trailing line breaks must go first, because stdBase64Decode strips padding only from the
    // very end, and a leftover "=" would make the decoder fail.
    std::string body = content.substr(sep + 4);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    EXPECT_EQ(stdBase64Decode(body), html);
  }

  testsupport::TempDir dir;
  // Mixes non-ASCII text, a line that starts with a dot and a line longer than SMTP's limit of
  // 1000 bytes, so the body only survives if its encoding hides all three from the transport.
  const std::string html = "<!DOCTYPE html>\n<p>状态 &amp; .dot</p>\n." + std::string(3000, 'x');
};

}  // namespace

TEST_F(SmtpInterop, ImplicitTLSWithAuthPlain) {
  AiosmtpdSink sink("smtps", (dir.path() / "received.jsonl").string());
  sendThrough(sink, 465);
  expectDelivered(sink);
}

TEST_F(SmtpInterop, RequiredStartTLSWithAuthPlain) {
  AiosmtpdSink sink("starttls", (dir.path() / "received.jsonl").string());
  sendThrough(sink, 587);
  expectDelivered(sink);
}
