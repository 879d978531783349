"""Prints the fields of a message file as Python's email package reads them, one per line:
key, a tab, and the value as hexadecimal UTF-8. Keys: from, to, cc, bcc (one line per entry: a
group gives its name alone), subject, date and submit (Unix seconds), mime-version (how many
such fields the header holds), body (the text of the first text part that a reader would
show), type (the message's media type)."""
import sys
import email
from email import policy
from email.utils import parsedate_to_datetime


def out(key, value):
    print(key + "\t" + str(value).encode("utf-8").hex())


def entries(header):
    for group in header.groups:
        if group.display_name is not None:
            yield "", group.display_name
        else:
            for a in group.addresses:
                yield a.addr_spec, a.display_name


with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=policy.default)

for addr, name in entries(msg["from"]) if msg["from"] else []:
    out("from", addr + "|" + name)
    break
for key in ("to", "cc", "bcc"):
    for h in msg.get_all(key) or []:
        for addr, name in entries(h):
            out(key, addr + "|" + name)
if msg["subject"] is not None:
    out("subject", str(msg["subject"]))
date = parsedate_to_datetime(str(msg["date"])) if msg["date"] else None
if date:
    out("date", int(date.timestamp()))
submit = msg["X-ARVO_CLIENT_SUBMIT"]
out("submit", int(parsedate_to_datetime(str(submit)).timestamp()) if submit else int(date.timestamp()))
out("mime-version", len(msg.get_all("mime-version") or []))
out("type", msg.get_content_type())
part = msg
while part.is_multipart():
    part = part.get_payload(0)
if part.get_content_maintype() == "text":
    out("body", part.get_content())
