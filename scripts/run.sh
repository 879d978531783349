#!/usr/bin/env bash
# Shows the system's road to a new user: a local Cyrus IMAP server with a demo account and a
# mail delivered to it, a private session bus on which the queue program dravix is registered
# for activation, and the mail client arvolin-client used as a person would: its setup enters
# the store provider into the system folder's MAPISVC.INF and registers the add-in, as an
# installation does; it shows the server's INBOX, where delivered mail lands ("Show INBOX"); it
# creates a profile with the account's settings by name, logs on (the store's default folders go
# to the server), makes a contact and an appointment, waits until the queue program has carried
# everything to the server, and lists its folders and the delivered mail.
# Then another IMAP client (Python's imaplib) prints what the server holds. Needs root (the Cyrus
# instance binds ports 143 and 993 on a loopback address).
#   ARVOLIN_DEMO_ADDRESS  loopback address of the Cyrus instance (default 127.0.0.2)
#   BUILD_DIR             build folder (default build)
set -euo pipefail
# Its words are its header's: it takes no arguments.
case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
  *) echo "usage: bash scripts/run.sh   (no arguments; --help says what it does)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
echo "== installing the packages the build needs, where missing (scripts/bootstrap.sh)"
bash scripts/bootstrap.sh >/dev/null
build=${BUILD_DIR:-build}
echo "== building the programs in $build (the first build takes about 15 minutes on two cores; later ones are quick)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Ninja's own progress: one line that counts up on a terminal, a line per step elsewhere.
cmake --build "$build" --target arvolin-client pelmora_plugin corvalis_plugin dravix
build=$(cd "$build" && pwd)
client="$build/src/client/arvolin-client"

work=$(mktemp -d /tmp/arvolin-run-XXXXXX)
cyrus_dir=""
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$cyrus_dir" ] && bash tests/servers/cyrus/cyrus-server.sh stop "$cyrus_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting Cyrus IMAP on ${ARVOLIN_DEMO_ADDRESS:-127.0.0.2}"
# The server's own reasons, when it does not start, come on standard error.
if ! bash tests/servers/cyrus/cyrus-server.sh start "${ARVOLIN_DEMO_ADDRESS:-127.0.0.2}" >"$work/cyrus.txt"; then
  echo "== the test server did not start: the lines above say why" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$work/cyrus.txt" | head -n1; }
cyrus_dir=$(value dir)
address=$(value address)
# Never exported and never on a command line: the bus daemon and dravix, which it starts, live
# on and would keep an exported secret in their environment. The mail client reads it from its
# standard input; the other IMAP client gets it in the environment of its one short run.
password=$(value password)

# Everything the programs keep goes below the work folder.
export ARVOLIN_REGISTRY="$work/registry" ARVOLIN_APPDATA="$work/appdata" ARVOLIN_LOCAL_APPDATA="$work/local"
export ARVOLIN_KEYFILE="$work/key/secret.key" ARVOLIN_SYSTEM_DIR="$work/system" XDG_RUNTIME_DIR="$work/run"
export ARVOLIN_DBUS_SERVICES="$work/services" ARVOLIN_LANGID=0x0409
export SSL_CERT_FILE="$(value ca)"
mkdir -p "$work/services" "$work/appdata" "$work/local" "$work/sock" "$work/system" "$work/registry"
mkdir -m 0700 -p "$work/run"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work/sock</listen>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
echo "== private session bus at $bus_address"
echo "== registering dravix for activation by the bus"
"$build/src/queue/dravix" -RegServer

mail="$work/welcome.eml"
cat >"$mail" <<'MAIL'
From: Ann Lee <ann@example.org>
To: demo@example.org
Subject: Welcome to the demo
Content-Type: text/plain; charset=utf-8

Your account is synchronised with the server.
MAIL
echo "== delivering a mail to demo's INBOX, as a mail server does"
bash tests/servers/cyrus/cyrus-server.sh deliver "$cyrus_dir" demo "$mail"

run() {
  local shown="" word
  for word in "$@"; do
    case "$word" in *[[:space:]]*) shown+=" \"$word\"" ;; *) shown+=" $word" ;; esac
  done
  echo
  echo "\$ arvolin-client$shown"
  "$client" "$@"
}
# What an installation does: the provider's service into MAPISVC.INF (by its own merge), the
# add-in as a client extension, the folder of the data files.
run setup --data "$root/data"
run setting "Show INBOX" 1
run profile create Demo
printf '%s\n' "$password" | run -p Demo service add MSARV displayname=Demo --server "$address" --user demo \
  password=@stdin
run logon Demo --sync --quiet \; \
  new contact Contacts GivenName=Ann Surname=Lee "DisplayName=Ann Lee" Email1Address=ann@example.org \; \
  new appointment Calendar "Subject=Project kick-off" "Location=Room 4" CalStart=2031-03-04T09:00Z \
    CalEnd=2031-03-04T10:00Z \; \
  wait-idle 120 \; \
  folders \; ls Contacts \; ls Calendar \; ls "INBOX (server)"

peer() { IMAP_PASSWORD=$password python3 tests/client/road_peer.py "$address" demo "$@"; }
echo
echo "== what the server holds (another IMAP client): folder, kind, subscription"
peer folders
for folder in INBOX.Contacts INBOX.Calendar INBOX; do
  echo "== $folder: UID | subject | X-Kolab-Type | parts"
  peer messages "$folder"
done
