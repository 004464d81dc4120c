/*
 * Plays the server side of a MySQL login to record what a client is willing to send. The
 * constructor opens the port and starts one thread, which serves clients one after another; each
 * client's bytes are added to the shared record, under the mutex, once that client is done. Let
 * the clients finish before calling received(), because it ends the listener for good.
 */
#pragma once
// A listener on 127.0.0.1 that speaks just enough of the MySQL handshake to ask the
// client for its password in clear text, and keeps every byte clients sent it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace wizardtest {

class FakeMySQL {
 public:
  // greetingPlugin: the plugin the greeting names; the server then switches the client
  // to mysql_clear_password and finally refuses it.
  explicit FakeMySQL(std::string greetingPlugin) : plugin_(std::move(greetingPlugin)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMySQL() { stop(); }
  int port() const { return port_; }
  int connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }
  // Stops listening; everything the clients sent.
  std::string received() {
    stop();
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  // The order matters: shutdown wakes the blocked accept, join waits for the thread, and only then
  // is the descriptor closed, so it is never closed under a running accept. A second call finds
  // nothing left to do.
  void stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Appends exactly n bytes, or whatever arrived before the client closed, so a partial packet is
  // still recorded.
  static bool readAll(int c, std::string& out, std::size_t n) {
    std::size_t start = out.size();
    out.resize(start + n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(c, out.data() + start + got, n - got, 0);
      if (k <= 0) {
        out.resize(start + got);
        return false;
      }
      got += std::size_t(k);
    }
    return true;
  }
  // The header is a three-byte length, lowest byte first, and a sequence number: 300 bytes give 2c
  // 01 00.
  static void sendPacket(int c, std::uint8_t seq, const std::string& payload) {
    std::string p;
    p += char(payload.size() & 0xff);
    p += char((payload.size() >> 8) & 0xff);
    p += char((payload.size() >> 16) & 0xff);
    p += char(seq);
    p += payload;
    (void)!::send(c, p.data(), p.size(), MSG_NOSIGNAL);
  }

  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lk(mu_);
        ++connections_;
      }
      std::string in;
      const std::uint32_t caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;
      std::string g;
      g += char(10);
      g += std::string("5.7.99-fake") + '\0';
      // The explicit length keeps the zero bytes, at which a plain literal would end.
      g += std::string("\x01\x00\x00\x00", 4);
      g += "abcdefgh";
      g += '\0';
      g += char(caps & 0xff);
      g += char((caps >> 8) & 0xff);
      g += char(33);
      g += std::string("\x02\x00", 2);
      g += char((caps >> 16) & 0xff);
      g += char((caps >> 24) & 0xff);
      g += char(21);
      g += std::string(10, '\0');
      g += std::string("ijklmnopqrst") + '\0';
      g += plugin_ + '\0';
      sendPacket(c, 0, g);
      // The first packet is the client's login, answered with the plugin switch; later ones are
      // refused until the client hangs up.
      for (int step = 0;; ++step) {
        std::size_t at = in.size();
        if (!readAll(c, in, 4)) break;
        std::size_t len = std::uint8_t(in[at]) | std::uint8_t(in[at + 1]) << 8 | std::uint8_t(in[at + 2]) << 16;
        std::uint8_t seq = std::uint8_t(in[at + 3]);
        if (!readAll(c, in, len)) break;
        if (step == 0) {
          sendPacket(c, seq + 1, std::string("\xfe") + "mysql_clear_password" + '\0');
        } else {
          sendPacket(c, seq + 1, std::string("\xff\x15\x04", 3) + "#28000Access denied");
        }
      }
      ::close(c);
      std::lock_guard lk(mu_);
      received_ += in;
    }
  }

  std::string plugin_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
  int connections_ = 0;
};

}  // namespace wizardtest
