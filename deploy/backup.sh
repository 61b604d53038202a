#!/bin/bash
# Backs up this server's database (every Organization at once) and records the run with
# `manage.py sallowine`, so that the Organization settings page lists it.
#
#   backup.sh                  back up now (the scheduled backup)
#   backup.sh --if-requested   back up only when the backup request file (rewritten by the
#                              settings page's "Back up now") changed since the last request
#                              this script handled (a manual backup)
#
# PostgreSQL is dumped with pg_dump (custom format: restore with pg_restore); SQLite is copied
# with its online backup (the sqlite3 shell's .backup), so the application keeps running. The
# newest QUORVANE_BACKUP_KEEP scheduled backups are kept, and apart from them the newest
# QUORVANE_BACKUP_KEEP_MANUAL manual ones (quorvane-manual-*), so that no number of requests
# pushes a scheduled backup out. A manual run is recorded as asked for by the Organization the
# request names, whose settings page alone shows it. The database is the application's own: the
# script asks Django for its settings, so it reads the same environment as the application.
#
# A request counts as handled once the note of it ($DIR/.last-request, whose modification time
# is the request file's) is made, before the backup starts, whatever the outcome: a failing
# backup is not retried in a loop, and the next request tries again. The note needs no free
# space, so a full disk cannot lose it and make the same request run again.
#
# Environment (besides the application's QUORVANE_DB* and DJANGO_SETTINGS_MODULE):
#   QUORVANE_APP_DIR         the application's directory (default: the checkout holding this
#                            script, else /opt/quorvane/app)
#   QUORVANE_BACKUP_DIR      where backups are written (default /var/backups/quorvane)
#   QUORVANE_BACKUP_KEEP     how many scheduled backups to keep (default 14)
#   QUORVANE_BACKUP_KEEP_MANUAL  how many manual backups to keep (default 3)
#   QUORVANE_BACKUP_REQUEST  the request file (default /var/lib/quorvane/backup-request)
#   PYTHON                   the interpreter with Django (default /usr/bin/python3)
# Exit status: 0 when the backup was made and recorded (or none was requested), 1 when it
# failed (and was recorded as failed), 2 when the run could not be recorded.
set -uo pipefail
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${QUORVANE_APP_DIR:-}" ] && [ -f "$here/../manage.py" ]; then
  QUORVANE_APP_DIR=$(cd "$here/.." && pwd)
fi
APP=${QUORVANE_APP_DIR:-/opt/quorvane/app}
DIR=${QUORVANE_BACKUP_DIR:-/var/backups/quorvane}
KEEP=${QUORVANE_BACKUP_KEEP:-14}
KEEP_MANUAL=${QUORVANE_BACKUP_KEEP_MANUAL:-3}
REQUEST=${QUORVANE_BACKUP_REQUEST:-/var/lib/quorvane/backup-request}
PYTHON=${PYTHON:-/usr/bin/python3}
HOST=$(hostname)

case "${1:-}" in
  "") only_if_requested=0 ;;
  --if-requested) only_if_requested=1 ;;
  *) echo "usage: $0 [--if-requested]" >&2; exit 64 ;;
esac
[[ "$KEEP" =~ ^[1-9][0-9]*$ ]] || { echo "QUORVANE_BACKUP_KEEP must be a whole number above 0" >&2; exit 64; }
[[ "$KEEP_MANUAL" =~ ^[1-9][0-9]*$ ]] \
  || { echo "QUORVANE_BACKUP_KEEP_MANUAL must be a whole number above 0" >&2; exit 64; }

manage() { "$PYTHON" "$APP/manage.py" "$@"; }

# record ok|failed TABLES SIZE MESSAGE (a manual run names the Organization that asked for it)
requester=""
record() {
  local by=()
  [ -n "$requester" ] && by=(--requested-by "$requester")
  if ! manage sallowine "--$1" --host "$HOST" --tables "$2" --size "$3" --message "$4" "${by[@]}"; then
    echo "backup.sh: could not record the run: $4" >&2
    exit 2
  fi
}

fail() {
  echo "backup.sh: $1" >&2
  record failed 0 "" "$1"
  exit 1
}

# What a program's error output says: its first line naming an error, else its last line.
reason_in() {
  grep -m 1 -i 'error' "$1" 2>/dev/null || grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1
}

if ! mkdir -p "$DIR" 2>/dev/null || [ ! -d "$DIR" ]; then
  [ "$only_if_requested" = 1 ] && [ ! -f "$REQUEST" ] && exit 0
  fail "Cannot create the backup directory $DIR."
fi
exec 9>"$DIR/.lock"
flock -n 9 || { echo "Another backup is running."; exit 0; }

kind=""
if [ "$only_if_requested" = 1 ]; then
  [ -f "$REQUEST" ] || { echo "No backup has been requested."; exit 0; }
  if [ -e "$DIR/.last-request" ] && ! [ "$REQUEST" -nt "$DIR/.last-request" ]; then
    echo "No new backup request."
    exit 0
  fi
  # The request's one line: the time, then the id of the Organization that asked.
  read -r _ requester _ <"$REQUEST" 2>/dev/null || true
  [[ "$requester" =~ ^[0-9]+$ ]] || requester=""
  kind="manual-"
  # Handled from now on (see above): the note is the request file's time on an empty file.
  if ! touch -r "$REQUEST" "$DIR/.last-request" 2>/dev/null; then
    fail "Could not note the backup request as handled in $DIR."
  fi
fi

errors=$(mktemp)
trap 'rm -f "$errors" "${partial:-}"' EXIT

mapfile -t db < <(manage shell -c '
from django.db import connection as c
s = c.settings_dict
for value in (c.vendor, s["NAME"], s.get("HOST") or "", s.get("PORT") or "", s.get("USER") or "", s.get("PASSWORD") or ""):
    print(value)
' 2>"$errors")
[ "${#db[@]}" -ge 2 ] || fail "Could not read the database settings: $(reason_in "$errors")"
vendor=${db[0]} name=${db[1]}

stamp=$(date -u +%Y%m%dT%H%M%S.%NZ)
case "$vendor" in
  postgresql)
    file="$DIR/quorvane-$kind$stamp.dump"
    partial="$file.tmp"
    args=(--format=custom --file="$partial" --dbname="$name")
    [ -n "${db[2]}" ] && args+=(--host="${db[2]}")
    [ -n "${db[3]}" ] && args+=(--port="${db[3]}")
    [ -n "${db[4]}" ] && args+=(--username="${db[4]}")
    PGPASSWORD=${db[5]:-} pg_dump --no-password "${args[@]}" 2>"$errors" \
      || fail "pg_dump failed: $(reason_in "$errors")"
    # Tables are the TABLE entries of the archive's table of contents (not their TABLE DATA).
    tables=$(pg_restore --list "$partial" 2>"$errors" | awk '$4 == "TABLE" && $5 != "DATA"' | wc -l) \
      || fail "The dump cannot be read back: $(reason_in "$errors")"
    ;;
  sqlite)
    file="$DIR/quorvane-$kind$stamp.sqlite3"
    partial="$file.tmp"
    [ -f "$name" ] || fail "The database file $name does not exist."
    # Opened read-only; the copy is made through SQLite's online backup.
    (cd "$DIR" && sqlite3 -bail -readonly "$name" ".backup main '$(basename "$partial")'") 2>"$errors" \
      || fail "The SQLite backup failed: $(reason_in "$errors")"
    # The copy keeps the database's WAL mode; a backup is one self-contained file.
    sqlite3 -bail "$partial" "PRAGMA journal_mode = DELETE;" >/dev/null 2>"$errors" \
      || fail "The SQLite backup failed: $(reason_in "$errors")"
    check=$(sqlite3 -readonly "$partial" "PRAGMA integrity_check;" 2>&1)
    [ "$check" = ok ] || fail "The SQLite copy is damaged: $check"
    tables=$(sqlite3 -readonly "$partial" \
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';") \
      || fail "The SQLite copy cannot be read back."
    ;;
  *)
    fail "Databases of the kind $vendor are not backed up by this script."
    ;;
esac

mv "$partial" "$file" || fail "Could not move the backup into place as $file."
partial=""
size=$(numfmt --to=iec-i --suffix=B "$(stat -c %s "$file")")

# Keep the newest $KEEP scheduled and $KEEP_MANUAL manual backups (their names sort by time).
prune() {
  local pattern=$1 keep=$2
  mapfile -t old < <(find "$DIR" -maxdepth 1 -type f \( -name "$pattern.dump" -o -name "$pattern.sqlite3" \) \
    -printf '%f\n' | sort -r | tail -n +"$((keep + 1))")
  for f in "${old[@]}"; do rm -f -- "$DIR/$f"; done
}
if [ -n "$kind" ]; then prune 'quorvane-manual-*' "$KEEP_MANUAL"; else prune 'quorvane-[0-9]*' "$KEEP"; fi

echo "Backed up $tables tables ($size) to $file."
record ok "$tables" "$size" "Saved as $file."
