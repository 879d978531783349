#!/usr/bin/env bash
# Runs the tests' SMTP server (smtp_server.py, aiosmtpd) by hand beside a Cyrus server that
# cyrus-server.sh started, for trying the system's sending: on port 25 of ADDRESS, with STARTTLS
# under the Cyrus server's certificate (the same authority, "ca=") and a login for its accounts
# "demo" and the colleague's (the same passwords), keeping each mail it takes in FOLDER
# (msg-1.eml, ...; started again on the same folder, it goes on from the last number). It runs
# until Ctrl-C.
#   smtp-server.sh ADDRESS STATE FOLDER [--refuse RECIPIENT]...
#     STATE: the file with what "cyrus-server.sh start" printed
#     --refuse: answer RCPT TO of that address with 550, as a server that knows no such user
# Needs root (port 25).
set -euo pipefail
usage="usage: $0 ADDRESS STATE FOLDER [--refuse RECIPIENT]..."
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
if [ $# -lt 3 ]; then
  echo "$usage" >&2
  exit 2
fi
address=$1 state=$2 folder=$3
shift 3
refused=()
while [ $# -gt 0 ]; do
  if [ "$1" = --refuse ] && [ $# -ge 2 ]; then
    refused+=(--reject-rcpt "$2")
    shift 2
  else
    echo "$0: not understood: $1" >&2
    echo "$usage" >&2
    exit 2
  fi
done
if [ ! -r "$state" ]; then
  echo "$0: cannot read $state: give the file with what \"cyrus-server.sh start\" printed" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$state" | head -n1; }
cyrus=$(value dir)
if [ -z "$cyrus" ] || [ ! -f "$cyrus/tls/server.pem" ]; then
  echo "$state names no running Cyrus server (dir=): start one with cyrus-server.sh start" >&2
  exit 1
fi
mkdir -p "$folder"
logins=(--user "$(value user):@env:SMTP_PASSWORD")
# A server started before it had a colleague's account has only the one login.
[ -n "$(value colleague)" ] && logins+=(--user "$(value colleague):@env:SMTP_COLLEAGUE_PASSWORD")
# The passwords travel in the environment of the one program, never on a command line; the
# system's Python, which the Debian package python3-aiosmtpd serves.
SMTP_PASSWORD=$(value password) SMTP_COLLEAGUE_PASSWORD=$(value colleague_password) \
  exec /usr/bin/python3 "$(dirname "$0")/smtp_server.py" \
  --host "$address" --port 25 --cert "$cyrus/tls/server.pem" --key "$cyrus/tls/server.key" \
  "${logins[@]}" --auth-require-tls --record "$folder" ${refused[@]+"${refused[@]}"}
