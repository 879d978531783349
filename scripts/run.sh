#!/usr/bin/env bash
# Runs the queue program the way its clients meet it: a local Cyrus IMAP server with a demo
# account, a private session bus on which dravix is registered for activation, and a client
# (dravix-demo) that logs a store on, queues a few commands and prints the output entries as
# they arrive. Needs root (the Cyrus instance binds ports 143 and 993 on a loopback address).
#   ARVOLIN_DEMO_ADDRESS  loopback address of the Cyrus instance (default 127.0.0.2)
#   BUILD_DIR             build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh >/dev/null
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dravix dravix-demo >/dev/null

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
bash tests/servers/cyrus/cyrus-server.sh start "${ARVOLIN_DEMO_ADDRESS:-127.0.0.2}" >"$work/cyrus.txt"
value() { sed -n "s/^$1=//p" "$work/cyrus.txt" | head -n1; }
cyrus_dir=$(value dir)
address=$(value address)
password=$(value password)

# Everything the program keeps goes below the work folder.
export ARVOLIN_REGISTRY="$work/registry" ARVOLIN_APPDATA="$work/appdata" ARVOLIN_DBUS_SERVICES="$work/services"
export SSL_CERT_FILE="$(value ca)"
mkdir -p "$work/services" "$work/appdata" "$work/sock"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work/sock</listen>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
echo "== private session bus at $bus_address"

"$build/src/queue/dravix" -RegServer
echo "== dravix registered: $(grep '^Exec=' "$work/services/com.zemtra.Dravix.service")"

ARVOLIN_DEMO_PASSWORD="$password" "$build/src/queue/dravix-demo" --server "$address" --user demo \
  --store-file "$work/appdata/demo.pst.dat" --security starttls
