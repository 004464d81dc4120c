# Sourced by the test and benchmark runners (needs $root): start_throwaway_db starts a
# private MariaDB on a free loopback port, points TILVAR_TEST_DB_* at it and stops it
# again on every exit of the calling script.
start_throwaway_db() {
  _tilvar_dbdir=$(mktemp -d /tmp/tilvar-testdb.XXXXXX)
  trap 'bash "$root/scripts/mariadb.sh" stop "$_tilvar_dbdir" || true; rm -rf "$_tilvar_dbdir"' EXIT INT TERM
  local port
  port=$(bash "$root/scripts/mariadb.sh" start "$_tilvar_dbdir")
  export TILVAR_TEST_DB_HOST=127.0.0.1 TILVAR_TEST_DB_PORT="$port"
  export TILVAR_TEST_DB_USER=tilvar TILVAR_TEST_DB_PASSWORD=tilvar
  export TILVAR_TEST_DB_DATADIR="$_tilvar_dbdir"
}
