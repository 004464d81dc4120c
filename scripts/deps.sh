#!/usr/bin/env bash
# Installs every Debian package the build, the server and the tests need.
# Idempotent: apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libcurl4-openssl-dev libmariadb-dev nlohmann-json3-dev
  libre2-dev libssl-dev libcrypt-dev libstb-dev libzip-dev libutf8proc-dev libgumbo-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libnghttp2-dev
  libjemalloc-dev libmimalloc-dev
  mariadb-server mariadb-client
  python3-aiosmtpd openssl curl ca-certificates
  iso-codes
  wrk chromium fonts-noto-cjk nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node/npm may come from outside apt (nvm, tarball); accept them when on PATH
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "[deps] installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
