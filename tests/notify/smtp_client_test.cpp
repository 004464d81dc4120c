/*
 * Drives smtp::Send against SmtpSink, a mail server scripted by options, and checks both ends of
 * the conversation: the result or error text the client returns, and the commands and messages the
 * sink recorded. request() builds a complete request for one sink and security mode, which some
 * tests then alter field by field. A sink has to exist before request() is called, because the
 * port comes from it. Comparing whole command lists also proves what was not sent, such as
 * credentials on an unencrypted link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "notify/smtp_client.h"
#include "support/smtp_sink.h"

using namespace notify;
using testsupport::SmtpSink;
using testsupport::SmtpSinkOptions;
using Strings = std::vector<std::string>;

namespace {

// The last line starts with a dot, which SMTP requires the sender to double during DATA and the
// receiver to undo. A client that skips the doubling would not get the same text back from the
// sink.
const std::string kMessage = "From: a@x.test\r\nTo: b@y.test\r\nSubject: hi\r\n\r\nbody line\r\n.starts with dot";

// An empty user also leaves the password empty, so the default request carries no credentials at
// all.
smtp::Request request(const SmtpSink& sink, smtp::Security sec, std::string user = "") {
  smtp::Request r;
  r.host = "127.0.0.1";
  r.port = sink.port();
  r.security = sec;
  r.user = user;
  r.pass = user.empty() ? "" : "s3cret";
  r.from = "a@x.test";
  r.to = {"b@y.test"};
  r.message = kMessage;
  r.timeouts.connect = r.timeouts.greeting = r.timeouts.command = r.timeouts.data = std::chrono::seconds(5);
  return r;
}

// Trust is set up again before each test; one test changes SSL_CERT_FILE, and that change lasts
// for the whole process.
class SmtpClient : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::trustSinkCertificate(); }
};

}  // namespace

TEST_F(SmtpClient, ImplicitTLSWithAuthPlainDelivers) {
  SmtpSink sink({.implicitTLS = true});
  auto r = smtp::Send(request(sink, smtp::Security::ImplicitTLS, "user@x.test"));
  ASSERT_TRUE(r) << r.error().message;
  // The response travels on the AUTH line itself, so a single command carries the whole login. The
  // sink's parsed user and password are checked separately below.
  EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "AUTH PLAIN AHVzZXJAeC50ZXN0AHMzY3JldA==",
                                      "MAIL FROM:<a@x.test> BODY=8BITMIME SMTPUTF8", "RCPT TO:<b@y.test>", "DATA",
                                      "QUIT"}));
  auto msgs = sink.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].authUser, "user@x.test");
  EXPECT_EQ(msgs[0].authPass, "s3cret");
  EXPECT_EQ(msgs[0].data, kMessage) << "dot-stuffing must round-trip";
}

TEST_F(SmtpClient, StartTLSIsRequiredWhenAsked) {
  {
    SmtpSink sink({.offerStartTLS = false});
    // A user is set so that carrying on without TLS would show up as an AUTH command. The sink's
    // 502 reply becomes the error text unchanged.
    auto r = smtp::Send(request(sink, smtp::Security::StartTLS, "user"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "502 5.5.1 STARTTLS not available");
    EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "STARTTLS"})) << "nothing may follow in plain text";
    EXPECT_TRUE(sink.messages().empty());
  }
  {
    SmtpSink sink({.offerStartTLS = true, .offer8BitMIME = false});
    auto r = smtp::Send(request(sink, smtp::Security::StartTLS, "user"));
    ASSERT_TRUE(r) << r.error().message;
    // EHLO is repeated because capabilities learned before the handshake no longer count once TLS
    // is up. With 8BITMIME switched off, MAIL FROM drops its BODY parameter but keeps SMTPUTF8.
    EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN AHVzZXIAczNjcmV0",
                                        "MAIL FROM:<a@x.test> SMTPUTF8", "RCPT TO:<b@y.test>", "DATA", "QUIT"}));
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_TRUE(sink.messages()[0].tls);
  }
}

// Plain text sent behind the STARTTLS reply must not be read as an answer once TLS is up.
TEST_F(SmtpClient, PlainTextInjectedAfterStartTLSIsIgnored) {
  // The scripted reply carries two extra lines posing as an EHLO answer. Had they survived the
  // handshake in a read buffer, the second EHLO would take them as its reply. They do not list
  // SMTPUTF8, so its presence on MAIL FROM below shows that the real answer was used.
  SmtpSink sink({.offerStartTLS = true,
                 .offer8BitMIME = false,
                 .replies = {{"STARTTLS", "220 2.0.0 Ready to start TLS\r\n250-injected\r\n250 AUTH PLAIN"}}});
  auto r = smtp::Send(request(sink, smtp::Security::StartTLS, "user"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN AHVzZXIAczNjcmV0",
                                      "MAIL FROM:<a@x.test> SMTPUTF8", "RCPT TO:<b@y.test>", "DATA", "QUIT"}));
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_TRUE(sink.messages()[0].tls);
}

TEST_F(SmtpClient, CredentialsNeverCrossPlainLinksToRemoteRelays) {
  // 127.0.0.2 reaches the loopback interface but is not one of the names a local relay has.
  SmtpSink remote({.bindHost = "127.0.0.2"});
  auto req = request(remote, smtp::Security::Plain, "user");
  req.host = "127.0.0.2";
  auto r = smtp::Send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unencrypted connection");
  EXPECT_EQ(remote.commands(), (Strings{"EHLO localhost", "QUIT"}));

  // Without a user the same relay takes the mail unauthenticated.
  auto anon = request(remote, smtp::Security::Plain, "");
  anon.host = "127.0.0.2";
  // A user made only of blanks counts as no user: the mail goes out without a login instead of
  // being refused.
  anon.user = "  ";
  r = smtp::Send(anon);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(remote.messages().size(), 1u);

  // A local relay may receive credentials in plain text.
  SmtpSink local;
  r = smtp::Send(request(local, smtp::Security::Plain, "user"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(local.messages().size(), 1u);
  EXPECT_EQ(local.messages()[0].authUser, "user");
  EXPECT_FALSE(local.messages()[0].tls);
}

// The match is exact: upper case, a trailing dot, brackets and the empty string all make a name
// remote.
TEST(SmtpLocality, OnlyTheLocalNamesCount) {
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(smtp::isLocalRelayName(h)) << h;
  for (const char* h : {"127.0.0.2", "LOCALHOST", "localhost.", "[::1]", "mail.example.com", ""}) {
    EXPECT_FALSE(smtp::isLocalRelayName(h)) << h;
  }
}

TEST_F(SmtpClient, ServerRepliesEndTheConversation) {
  // The verb picks which reply the sink replaces, with END standing for the reply after the
  // message body, which is why its last command is still DATA. The tail is how the recorded
  // commands must end. In the RCPT case the two reply lines are joined by a newline and the code
  // is kept only once, at the front.
  struct Case {
    std::string verb, reply, want;
    Strings tail;
  } cases[] = {
      {"MAIL", "553 5.1.8 sender rejected", "553 5.1.8 sender rejected", {"MAIL FROM:<a@x.test> BODY=8BITMIME SMTPUTF8"}},
      {"RCPT", "550-5.1.1 no such user\r\n550 5.1.1 try again", "550 5.1.1 no such user\n5.1.1 try again",
       {"RCPT TO:<b@y.test>"}},
      {"DATA", "554 5.3.0 no data today", "554 5.3.0 no data today", {"DATA"}},
      {"END", "552 5.3.4 message too big", "552 5.3.4 message too big", {"DATA"}},
      {"QUIT", "500 5.0.0 quit failed", "500 5.0.0 quit failed", {"QUIT"}},
      {"AUTH", "535 5.7.8 bad credentials", "535 5.7.8 bad credentials", {"AUTH PLAIN AHVzZXIAczNjcmV0", "*", "QUIT"}},
  };
  for (const auto& c : cases) {
    SmtpSinkOptions o;
    o.replies[c.verb] = c.reply;
    SmtpSink sink(o);
    // Only the AUTH case needs a user; with one in the other cases, a login would come before the
    // command under test.
    auto r = smtp::Send(request(sink, smtp::Security::Plain, c.verb == "AUTH" ? "user" : ""));
    ASSERT_FALSE(r) << c.verb;
    EXPECT_EQ(r.error().message, c.want);
    auto cmds = sink.commands();
    ASSERT_GE(cmds.size(), c.tail.size());
    // Compares just the last commands; the size check above keeps the start iterator inside the
    // list. For AUTH the tail has three entries, so the comparison starts three from the end and
    // leaves out the EHLO.
    EXPECT_EQ(Strings(cmds.end() - static_cast<long>(c.tail.size()), cmds.end()), c.tail) << c.verb;
    // By the time QUIT is answered the message has already been handed over, so a stored message
    // is no contradiction there even though Send reports an error.
    if (c.verb != "QUIT") {
      EXPECT_TRUE(sink.messages().empty()) << c.verb;
    }
  }
}

TEST_F(SmtpClient, FallsBackToHeloWithoutExtensions) {
  SmtpSink sink({.rejectEhlo = true});
  auto r = smtp::Send(request(sink, smtp::Security::Plain));
  ASSERT_TRUE(r) << r.error().message;
  // HELO announces no extensions, so MAIL FROM must go out without BODY or SMTPUTF8.
  EXPECT_EQ(sink.commands(),
            (Strings{"EHLO localhost", "HELO localhost", "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>", "DATA", "QUIT"}));
}

TEST_F(SmtpClient, RefusesAddressesThatCouldInjectCommands) {
  SmtpSink sink;
  // Each pair has one bad address: a line break would start a new command, and an angle bracket
  // would upset the path that MAIL FROM and RCPT TO wrap in brackets.
  for (auto [from, to] : {std::pair<std::string, std::string>{"a@x.test\r\nRSET", "b@y.test"},
                          {"a@x.test", "b@y.test>\nRCPT TO:<c@z.test"},
                          {"a@x.test", "<b@y.test>"},
                          {"a>@x.test", "b@y.test"}}) {
    auto req = request(sink, smtp::Security::Plain);
    req.from = from;
    req.to = {to};
    auto r = smtp::Send(req);
    ASSERT_FALSE(r) << from << " " << to;
  }
  EXPECT_EQ(sink.connections(), 0) << "refused before connecting";
}

TEST_F(SmtpClient, UntrustedCertificateFailsBeforeAnyCommand) {
  SmtpSink sink({.implicitTLS = true});
  // An empty certificate file leaves nothing to verify the sink against. The final 1 makes setenv
  // replace a value that is already set.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto r = smtp::Send(request(sink, smtp::Security::ImplicitTLS, "user"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  EXPECT_TRUE(sink.commands().empty());
}

TEST_F(SmtpClient, HungRelayTimesOut) {
  SmtpSink sink({.silentGreeting = true});
  auto req = request(sink, smtp::Security::Plain);
  // Only the greeting limit is shortened. The other limits stay at five seconds.
  req.timeouts.greeting = std::chrono::milliseconds(200);
  auto r = smtp::Send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;

  SmtpSink tlsSink({.implicitTLS = true, .silentGreeting = true});
  // request() starts again from five seconds, so the greeting limit has to be lowered a second
  // time.
  req = request(tlsSink, smtp::Security::ImplicitTLS);
  req.timeouts.greeting = std::chrono::milliseconds(200);
  r = smtp::Send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;
}

TEST_F(SmtpClient, ConnectionRefusedIsReported) {
  int port;
  {
    // The sink serves only to obtain a port. It is destroyed at the end of the block, after the
    // port is copied out, so that the dial below finds no listener.
    SmtpSink gone;
    port = gone.port();
  }
  smtp::Request req;
  req.host = "127.0.0.1";
  req.port = port;
  req.security = smtp::Security::Plain;
  req.from = "a@x.test";
  req.to = {"b@y.test"};
  auto r = smtp::Send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("dial tcp 127.0.0.1:"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
}
