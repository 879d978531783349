"""Looks at an IMAP account with Python's own client, independent of the system's.

Arguments: host user action [folder subject]; the password comes in IMAP_PASSWORD.
  append FOLDER SUBJECT  appends a small message and prints its UID
  validity FOLDER        prints the folder's UIDVALIDITY
  state                  prints one line per folder, "folder NAME" and " subscribed" when it
                         is, then one line per message of each folder, "message NAME UID FLAGS"
                         (flags sorted, separated by blanks), all sorted
"""
import os
import re
import sys

import imaplib

host, user, action = sys.argv[1], sys.argv[2], sys.argv[3]
imap = imaplib.IMAP4(host, 143)
imap.login(user, os.environ["IMAP_PASSWORD"])


def names(kind):
    typ, lines = getattr(imap, kind)('""', '"*"')
    out = []
    for line in lines:
        if not line:
            continue
        m = re.match(rb'\((.*?)\) (?:"."|NIL) (.*)$', line)
        name = m.group(2).decode("latin-1")
        if name.startswith('"'):
            name = name[1:-1]
        out.append((name, m.group(1).decode()))
    return out


if action == "append":
    folder, subject = sys.argv[4], sys.argv[5]
    message = ("From: a@example.org\r\nSubject: %s\r\n\r\nbody\r\n" % subject).encode()
    typ, resp = imap.append(folder, None, None, message)
    print(re.search(rb"APPENDUID \d+ (\d+)", resp[0]).group(1).decode())
elif action == "validity":
    typ, data = imap.status('"%s"' % sys.argv[4], "(UIDVALIDITY)")
    print(re.search(rb"UIDVALIDITY (\d+)", data[0]).group(1).decode())
elif action == "state":
    subscribed = {n for n, _ in names("lsub")}
    lines = []
    for name, attributes in names("list"):
        lines.append("folder %s%s" % (name, " subscribed" if name in subscribed else ""))
        if "\\Noselect" in attributes:
            continue
        imap.select('"%s"' % name, readonly=True)
        typ, data = imap.uid("FETCH", "1:*", "(FLAGS)")
        for item in data:
            if not item:
                continue
            m = re.search(rb"UID (\d+) FLAGS \((.*?)\)|FLAGS \((.*?)\) UID (\d+)", item)
            if not m:
                continue
            uid = m.group(1) or m.group(4)
            flags = (m.group(2) if m.group(1) else m.group(3)).decode().split()
            flags = sorted(f for f in flags if f != "\\Recent")
            lines.append(("message %s %s %s" % (name, uid.decode(), " ".join(flags))).rstrip())
    print("\n".join(sorted(lines)))
imap.logout()
