#!/usr/bin/env bash
# Sets up and runs the server on this machine: packages, build, a persistent
# local MariaDB under .local/mariadb, and site/config.json with its settings
# when they are missing. The server runs in the foreground from site/ and stays there
# through the wizard's restart (it replaces itself in place), so Ctrl+C stops it.
# Only the server is built here; tests and benchmarks are built by make test / make bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh
# The site serves only the runtime packages; the browser-test driver comes with make test.
if [ -f package-lock.json ]; then
  [ -d node_modules ] && npm ls --omit=dev >/dev/null 2>&1 || npm ci --omit=dev --no-audit --no-fund --loglevel=error
fi
BUILD_TARGETS=tilvar bash scripts/build.sh -DTILVAR_HUB_BASE_OVERRIDE=

port=$(bash scripts/mariadb.sh start "$root/.local/mariadb")
mariadb --no-defaults -uroot --socket="$root/.local/mariadb/mysqld.sock" \
  -e 'CREATE DATABASE IF NOT EXISTS tilvar CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci'

cfg="$root/site/config.json"
/usr/bin/python3 - "$cfg" "$port" <<'PY'
import json, os, sys
path, port = sys.argv[1], sys.argv[2]
cfg = {}
if os.path.exists(path):
    with open(path) as f:
        cfg = json.load(f)
srv = cfg.setdefault("server", {})
srv.setdefault("host", "127.0.0.1")
srv.setdefault("port", 8282)
db = cfg.setdefault("database", {})
if not db.get("host"):
    db.update({"host": "127.0.0.1", "port": port, "user": "tilvar", "password": "tilvar",
               "database": "tilvar", "charset": "utf8mb4", "collation": "utf8mb4_unicode_ci"})
elif db.get("host") == "127.0.0.1" and db.get("user") == "tilvar":
    db["port"] = port  # our own local server: follow its port
tmp = path + ".tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(cfg, f, indent=2, ensure_ascii=False)
os.replace(tmp, path)
PY

host=$(/usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["server"].get("host","0.0.0.0"), c["server"].get("port",8282))' "$cfg")
set -- $host
echo "[run] MariaDB on 127.0.0.1:$port (data in .local/mariadb)"
if [ -f "$root/site/cache/install.lock" ]; then
  echo "[run] the site is installed: open http://$1:$2/"
else
  echo "[run] open http://$1:$2/install to set the site up"
fi
echo "[run] Ctrl+C stops the server; bash scripts/mariadb.sh stop .local/mariadb stops the database"
exec "$root/build/tilvar" "$cfg"
