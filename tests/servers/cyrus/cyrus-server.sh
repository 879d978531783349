#!/usr/bin/env bash
# Runs a private Cyrus IMAP server on loopback, for trying the system by hand.
#   cyrus-server.sh start [ADDRESS]   start an instance with the accounts demo and bob (a
#                                     colleague to share folders with) and print its address,
#                                     folder and the accounts' passwords; default address
#                                     127.0.0.2. It takes the next address too (ADDRESS+1,
#                                     127.0.0.3 by default): that one serves the same mailboxes
#                                     without ANNOTATEMORE
#   cyrus-server.sh deliver FOLDER USER [FILE]
#                                     deliver a mail (FILE, or standard input) into USER's INBOX
#                                     as a mail server does (LMTP)
#   cyrus-server.sh stop FOLDER       stop that instance and remove its folder
#   cyrus-server.sh halt FOLDER       stop its processes, keeping the folder and the mail
#   cyrus-server.sh resume FOLDER     start the processes of a halted instance again
# Needs root: the server binds the standard ports 143 and 993. Each command says what it did.
set -euo pipefail
tool="$(dirname "$0")/cyrus_server.py"
usage="usage: $0 start [ADDRESS] | deliver FOLDER USER [FILE] | stop FOLDER | halt FOLDER | resume FOLDER"
case "${1:-}" in
  start)            [ $# -le 2 ] || { echo "$usage" >&2; exit 2; }
                    exec /usr/bin/python3 "$tool" run-demo --address "${2:-127.0.0.2}" ;;
  deliver)          [ $# -ge 3 ] && [ $# -le 4 ] && [ -n "$2" ] && [ -n "$3" ] ||
                      { echo "usage: $0 deliver FOLDER USER [FILE]" >&2; exit 2; }
                    exec /usr/bin/python3 "$tool" deliver --dir "$2" --user "$3" ${4:+--file "$4"} ;;
  stop|halt|resume) [ $# -eq 2 ] && [ -n "$2" ] || { echo "usage: $0 $1 FOLDER" >&2; exit 2; }
                    exec /usr/bin/python3 "$tool" "$1" --dir "$2" ;;
  -h|--help|help)   echo "$usage"; exit 0 ;;
  *)                echo "$usage" >&2; exit 2 ;;
esac
