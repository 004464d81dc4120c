/*
 * Reports the site as installed when stat finds the lock file.
 */
#include "core/install_state.h"

#include <sys/stat.h>

namespace core {

bool IsInstalled() {
  struct stat st;
  return ::stat(kInstallLockPath, &st) == 0;
}

}  // namespace core
