"""Prints a message file as Python's email package reads it, one line per item, fields
separated by tabs, texts as hexadecimal UTF-8 (bytes as hexadecimal):
  subject <text>; from <address> <name>; to/cc <address> <name> (mailboxes outside groups);
  date <unix seconds>;
  part <depth> <content type> <file name> <decoded bytes, or "-" where not compared>.
Line ends are given as LF. Parts are the leaves of the tree; a message/rfc822 part is walked into, one level deeper.
Below depth 32, and for other message/* types, a part is listed without its bytes."""
import sys
import email
from email import policy
from email.utils import parsedate_to_datetime

MAX_DEPTH = 32


def h(text):
    return text.encode("utf-8").hex()


def out(*fields):
    print("\t".join(str(f) for f in fields))


def walk(part, depth):
    ctype = part.get_content_type()
    name = h(part.get_filename() or "")
    if depth >= MAX_DEPTH and part.is_multipart():
        out("part", depth, ctype, name, "-")
    elif ctype == "message/rfc822":
        walk(part.get_payload(0), depth + 1)
    elif part.get_content_maintype() == "message":
        out("part", depth, ctype, name, "-")
    elif part.is_multipart():
        for sub in part.get_payload():
            walk(sub, depth + 1)
    else:
        payload = part.get_payload(decode=True) or b""
        payload = payload.replace(b"\r\n", b"\n")
        out("part", depth, ctype, name, payload.hex())


with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=policy.default)

if msg["subject"] is not None:
    out("subject", h(str(msg["subject"])))
for key in ("from", "to", "cc"):
    for header in msg.get_all(key) or []:
        for group in header.groups:
            if group.display_name is None:
                for a in group.addresses:
                    out(key, h(a.addr_spec), h(a.display_name))
if msg["date"]:
    out("date", int(parsedate_to_datetime(str(msg["date"])).timestamp()))
walk(msg, 0)
