#!/usr/bin/env bash
# Runs a private Cyrus IMAP server on loopback, for trying the system by hand.
#   cyrus-server.sh start [ADDRESS]   start an instance with a demo account and print its
#                                     address, folder and the account's password
#                                     (default address 127.0.0.2; ADDRESS+1 serves the same
#                                     mailboxes without ANNOTATEMORE)
#   cyrus-server.sh stop FOLDER       stop that instance and remove its folder
# Needs root: the server binds the standard ports 143 and 993.
set -euo pipefail
tool="$(dirname "$0")/cyrus_server.py"
case "${1:-}" in
  start) exec /usr/bin/python3 "$tool" run-demo --address "${2:-127.0.0.2}" ;;
  stop)  [ -n "${2:-}" ] || { echo "usage: $0 stop FOLDER" >&2; exit 2; }
         exec /usr/bin/python3 "$tool" stop --dir "$2" ;;
  *)     echo "usage: $0 start [ADDRESS] | stop FOLDER" >&2; exit 2 ;;
esac
