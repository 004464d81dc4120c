#include "monitor/monitor_ref_config.h"

#include <mutex>

namespace monitor::siteconfig {

namespace {
std::mutex g_mu;
bool g_loaded = false;
std::string g_secret;
std::string g_siteURL;
}  // namespace

bool loaded() {
  std::lock_guard lk(g_mu);
  return g_loaded;
}

std::string itemSecret() {
  std::lock_guard lk(g_mu);
  return g_secret;
}

platform::Result<void> storeItemSecretIfBlank(const std::string& secret) {
  std::lock_guard lk(g_mu);
  if (!g_loaded) return platform::fail("config nil");
  bool blank = g_secret.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (blank) g_secret = secret;
  return {};
}

std::string siteURL() {
  std::lock_guard lk(g_mu);
  if (!g_loaded) return "http://127.0.0.1:8282";
  return g_siteURL;
}

void setForTesting(bool isLoaded, std::string secret, std::string url) {
  std::lock_guard lk(g_mu);
  g_loaded = isLoaded;
  g_secret = std::move(secret);
  g_siteURL = std::move(url);
}

}  // namespace monitor::siteconfig
