"""Appends a message file to INBOX over IMAP and fetches it back by its UID; prints "same"
when the server returns the bytes unchanged, else what went wrong. Arguments: host port
user password file."""
import imaplib
import re
import sys

host, port, user, password, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
data = open(path, "rb").read()
imap = imaplib.IMAP4(host, port)
imap.login(user, password)
typ, resp = imap.append("INBOX", None, None, data)
if typ != "OK":
    print("append refused:", resp)
    sys.exit(0)
m = re.search(rb"APPENDUID \d+ (\d+)", resp[0])
imap.select("INBOX", readonly=True)
typ, fetched = imap.uid("FETCH", m.group(1).decode(), "(BODY.PEEK[])")
body = fetched[0][1]
print("same" if body == data else "different: %d bytes back, %d sent" % (len(body), len(data)))
imap.logout()
