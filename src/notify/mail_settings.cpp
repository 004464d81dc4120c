#include "notify/mail_settings.h"

#include <mutex>

namespace notify {

namespace {
std::mutex g_mu;
std::optional<MailEnv> g_env;
}  // namespace

std::optional<MailEnv> currentMailEnv() {
  std::lock_guard lk(g_mu);
  return g_env;
}

void setMailEnvForTesting(std::optional<MailEnv> env) {
  std::lock_guard lk(g_mu);
  g_env = std::move(env);
}

}  // namespace notify
