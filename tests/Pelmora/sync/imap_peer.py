"""Another mail client on the same account, with Python's own IMAP client: what it does to a
folder, and what it reads there.

Arguments: host user action folder [...]; the password comes in IMAP_PASSWORD.
  list FOLDER               one line per message, by UID: "UID FLAGS|SUBJECT" (flags sorted,
                            \\Recent left out); nothing when the folder is missing
  append FOLDER SUBJECT...  appends one small message per subject, prints each UID
  copy FOLDER UID           appends the message's exact bytes to the folder again, prints the
                            copy's UID
  seen FOLDER UID           sets \\Seen
  delete FOLDER UID         sets \\Deleted and expunges
  recreate FOLDER           deletes the folder and makes it again (a new UIDVALIDITY)
  rmfolder FOLDER           deletes the folder
  uidvalidity FOLDER        prints the folder's UIDVALIDITY
  setacl FOLDER WHO RIGHTS  sets WHO's rights on the folder
"""
import email
import os
import re
import sys
import time

import imaplib

host, user, action, folder = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
imap = imaplib.IMAP4(host, 143)
imap.login(user, os.environ["IMAP_PASSWORD"])
quoted = '"%s"' % folder


def message(subject):
    return ("From: Peer <peer@example.org>\r\nTo: someone@example.org\r\nSubject: %s\r\n"
            "Message-ID: <%s.%f@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\nWritten by the peer: %s\r\n"
            % (subject, subject.replace(" ", "."), time.time(), subject)).encode()


if action == "list":
    typ, _ = imap.select(quoted, readonly=True)
    if typ == "OK":
        typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        lines = []
        for item in data:
            if not isinstance(item, tuple):
                continue
            meta = item[0].decode()
            uid = int(re.search(r"UID (\d+)", meta).group(1))
            flags = sorted(f for f in re.search(r"FLAGS \((.*?)\)", meta).group(1).split() if f != "\\Recent")
            subject = email.message_from_bytes(item[1])["Subject"] or ""
            lines.append((uid, "%d %s|%s" % (uid, " ".join(flags), subject)))
        for _, line in sorted(lines):
            print(line)
elif action == "append":
    for subject in sys.argv[5:]:
        typ, resp = imap.append(quoted, None, None, message(subject))
        print(re.search(rb"APPENDUID \d+ (\d+)", resp[0]).group(1).decode())
elif action == "copy":
    imap.select(quoted, readonly=True)
    typ, data = imap.uid("FETCH", sys.argv[5], "(BODY.PEEK[])")
    text = next(item[1] for item in data if isinstance(item, tuple))
    typ, resp = imap.append(quoted, None, None, text)
    print(re.search(rb"APPENDUID \d+ (\d+)", resp[0]).group(1).decode())
elif action in ("seen", "delete"):
    imap.select(quoted)
    imap.uid("STORE", sys.argv[5], "+FLAGS", "(\\Seen)" if action == "seen" else "(\\Deleted)")
    if action == "delete":
        imap.expunge()
elif action == "recreate":
    imap.delete(quoted)
    imap.create(quoted)
    imap.subscribe(quoted)
elif action == "rmfolder":
    typ, data = imap.delete(quoted)
    print(typ)
elif action == "uidvalidity":
    typ, data = imap.status(quoted, "(UIDVALIDITY)")
    print(re.search(rb"UIDVALIDITY (\d+)", data[0]).group(1).decode())
elif action == "setacl":
    imap.setacl(quoted, sys.argv[5], sys.argv[6])
imap.logout()
