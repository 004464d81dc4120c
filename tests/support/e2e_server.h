#pragma once
// Runs the real server binary in a throwaway project directory and talks HTTP to it.
//
//   testsupport::E2EServer s;                         // temp project dir
//   s.writeConfig(R"({"server":{"port":PORT}})");     // PORT becomes the reserved port
//   s.copyFromSource("site/language", "language");    // optional project content
//   ASSERT_TRUE(s.start()) << s.log();                // waits for the server's start line
//   auto r = s.get("/robots.txt");
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace testsupport {

class E2EServer {
 public:
  E2EServer();
  ~E2EServer();  // stops the process and removes the directory
  E2EServer(const E2EServer&) = delete;
  E2EServer& operator=(const E2EServer&) = delete;

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  // The server process while it runs (benchmarks read its CPU time), -1 before start.
  pid_t pid() const { return pid_; }

  // Writes config.json; every "PORT" in the text becomes the port the server will use: a
  // loopback port this object holds listening and hands down to the server process.
  void writeConfig(std::string json);
  // Writes a file below the project directory (parent folders created).
  void writeFile(const std::string& rel, const std::string& content);
  void makeDir(const std::string& rel);
  bool exists(const std::string& rel) const;
  // Copies a file or folder of the source tree (relative to TILVAR_SOURCE_DIR) into the project.
  void copyFromSource(const std::string& srcRel, const std::string& destRel);

  // Starts TILVAR_BINARY_DIR/tilvar with args (default: "<dir>/config.json") from the
  // working directory cwd (default: the project directory) with the reserved port's socket,
  // and waits until it logs its start line. False when the process exited or no line came.
  bool start(std::vector<std::string> args = {}, std::string cwd = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // SIGTERM, then SIGKILL after a grace period.
  void stop();
  bool running();
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the process wrote to stdout and stderr.
  std::string log() const;
  // Waits until the log holds text at or after byte offset from (a log().size() taken
  // earlier). False when the process ends first or nothing came within the timeout.
  bool waitForLog(std::string_view text, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::optional<HttpResponse> get(std::string_view target,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
  std::optional<HttpResponse> request(std::string_view method, std::string_view target,
                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                      std::string_view body = {});

 private:
  std::string dir_;
  std::string logPath_;
  int port_ = 0;
  int listenFd_ = -1;  // the reserved port's listening socket, handed to every start
  bool waitForLog(const std::function<bool(std::string_view)>& seen, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int pidFd_ = -1;  // the running process's pidfd: readable once it ends
  std::optional<int> status_;
};

}  // namespace testsupport
