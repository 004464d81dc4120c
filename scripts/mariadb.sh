#!/usr/bin/env bash
# A private MariaDB server on loopback, in its own data directory.
#   mariadb.sh start DIR [PORT]   initialise DIR when new, start the server, print "PORT"
#   mariadb.sh stop DIR           stop the server started in DIR
# The server gets a TCP user tilvar/tilvar with every privilege (it only listens on 127.0.0.1).
set -euo pipefail

cmd=${1:?start|stop}
dir=$(mkdir -p "${2:?data directory}" && cd "$2" && pwd)
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The pid of the server started in DIR, if it still runs. A pid file outlives a server that
# was killed, and on a busy machine its number soon belongs to another process (pids wrap
# within minutes): only a process started with this very pid file is ours to signal.
ours() {
  local args
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  args=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  grep -qxF -- "--pid-file=$pidfile" <<<"$args"
}
server_pid() {
  local pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  ours "$pid" || return 1
  echo "$pid"
}

userflag=()
if [ "$(id -u)" -eq 0 ]; then userflag=(--user=root); fi

case "$cmd" in
start)
  port=${3:-}
  if server_pid >/dev/null; then
    cat "$dir/port"
    exit 0
  fi
  [ -n "$port" ] || port=$( [ -f "$dir/port" ] && cat "$dir/port" || free_port )
  # Each server keeps its temporary files in a folder of its own: a starting server deletes
  # every "#sql" file in its temporary folder, which in a shared /tmp are the on-disk temporary
  # tables of the servers already running (they crashed on the next statement that used one).
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mkdir -p "$dir/data"
    mariadb-install-db --no-defaults "${userflag[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2; exit 1; }
    fresh=1
  fi
  echo "$port" >"$dir/port"
  mariadbd --no-defaults "${userflag[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" \
    --skip-name-resolve --port-open-timeout=30 --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci >/dev/null 2>&1 &
  # Up to a minute: crash recovery on a loaded machine can take far longer than a clean start.
  for _ in $(seq 1 600); do
    if mariadb --no-defaults -uroot --socket="$sock" -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  mariadb --no-defaults -uroot --socket="$sock" -e 'SELECT 1' >/dev/null || {
    echo "mariadb did not start; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }
  if [ "${fresh:-0}" = 1 ]; then
    mariadb --no-defaults -uroot --socket="$sock" <<'SQL'
CREATE USER IF NOT EXISTS 'tilvar'@'127.0.0.1' IDENTIFIED BY 'tilvar';
GRANT ALL PRIVILEGES ON *.* TO 'tilvar'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  fi
  echo "$port"
  ;;
stop)
  if pid=$(server_pid); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do ours "$pid" || break; sleep 0.1; done
    if ours "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pidfile"
  ;;
*) echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2 ;;
esac
