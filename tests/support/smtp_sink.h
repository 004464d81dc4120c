#pragma once
// A small SMTP server on a loopback port for tests: plain, implicit TLS or STARTTLS, AUTH PLAIN,
// and a record of every command line and message it received.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SmtpSinkOptions {
  std::string bindHost = "127.0.0.1";
  bool implicitTLS = false;
  bool offerStartTLS = false;
  bool offerAuth = true;
  bool offer8BitMIME = true;
  bool offerSMTPUTF8 = true;
  bool rejectEhlo = false;       // answer EHLO with 502 so the client falls back to HELO
  bool silentGreeting = false;   // accept the connection and never greet (a hung relay)
  // Replies by command verb ("STARTTLS", "MAIL", "RCPT", "DATA", "AUTH", "QUIT", "END" for the end of data).
  std::map<std::string, std::string> replies{};
};

struct SmtpReceived {
  std::string mailFrom;  // the whole argument of MAIL, e.g. "FROM:<a@b> BODY=8BITMIME"
  std::vector<std::string> rcpt;
  std::string data;  // un-stuffed, without the final ".\r\n"
  bool tls = false;
  std::string authUser;
  std::string authPass;
};

// A self-signed certificate for localhost, 127.0.0.1 and 127.0.0.2, made once per process with
// the openssl command; trustSinkCertificate() makes it the client's trust store (SSL_CERT_FILE).
struct SinkCert {
  std::string certFile;
  std::string keyFile;
};
const SinkCert& sinkCertificate();
void trustSinkCertificate();

class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions opts = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  std::vector<std::string> commands() const;
  std::vector<SmtpReceived> messages() const;
  int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd);

  SmtpSinkOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<SmtpReceived> messages_;
  void* sslCtx_ = nullptr;
  std::thread thread_;
};

}  // namespace testsupport
