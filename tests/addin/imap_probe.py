"""An independent IMAP client for the add-in's tests. Arguments: host user command [args];
the password comes in IMAP_PASSWORD. Commands:
  create FOLDER [subscribe]   create a folder (and subscribe it)
  lsub                        the subscribed folders, one a line
  getacl FOLDER               "identifier rights" pairs, one a line
  annotation FOLDER ENTRY     the entry's value.shared, or NIL
Prints "error: ..." when the server refuses."""
import imaplib
import os
import re
import sys

imaplib.Commands.setdefault("GETANNOTATION", ("AUTH", "SELECTED"))

host, user, command, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
imap = imaplib.IMAP4(host, 143)
imap.login(user, os.environ["IMAP_PASSWORD"])
try:
    if command == "create":
        typ, data = imap.create(args[0])
        if typ != "OK":
            print("error:", data)
        if len(args) > 1 and args[1] == "subscribe":
            imap.subscribe(args[0])
    elif command == "lsub":
        typ, data = imap.lsub()
        for line in data:
            if line:
                print(line.decode().rsplit(" ", 1)[-1].strip('"'))
    elif command == "getacl":
        typ, data = imap.getacl(args[0])
        words = data[0].decode().split()[1:]
        for i in range(0, len(words) - 1, 2):
            print(words[i], words[i + 1])
    elif command == "annotation":
        typ, data = imap._simple_command("GETANNOTATION", args[0], '"%s"' % args[1], '"value.shared"')
        typ, data = imap._untagged_response(typ, data, "ANNOTATION")
        text = b" ".join(d for d in data if d).decode()
        m = re.search(r'"value\.shared" (NIL|"([^"]*)")', text)
        print(m.group(2) if m and m.group(2) is not None else "NIL")
    else:
        print("error: unknown command", command)
finally:
    imap.logout()
