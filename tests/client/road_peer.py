"""Another IMAP client on the same account, independent of the system's: it looks at what the
server holds and changes it as a second program of the user would.

Arguments: host user action [arguments]; the password comes in IMAP_PASSWORD. Folder names are
given and printed as text; on the wire they are in modified UTF-7 (RFC 3501 5.1.3), which this
script encodes and decodes on its own.
  folders                  one line per folder: "NAME<tab>KIND" (KIND the folder-type annotation, or
                           on a server without annotations the X-Folderclass header of the
                           folder's configuration message; "-" for none), " subscribed" when it is
  create NAME [CLASS]      creates the folder (unsubscribed) and gives it the class (IPF.Contact ...):
                           as its folder-type annotation, or on a server without annotations as a
                           configuration message
  delete NAME              deletes the folder
  subscribe NAME           subscribes the folder
  setacl NAME WHO RIGHTS   sets WHO's rights on the folder
  getacl NAME              one line per entry of the folder's access list: "WHO RIGHTS"
  messages NAME            one line per message: "UID | SUBJECT | X-KOLAB-TYPE | PARTS", the parts
                           of the MIME tree as "type/subtype;filename" joined by ",", sorted by UID;
                           folder configuration messages (X-Folderclass) left out
  body NAME UID            the message's whole text
  append NAME FILE         appends the file's message and prints its UID (when the server tells it)
  texts NAME               each message's texts as Python's email package reads them, one JSON
                           object a line: "subject", "from", "to" (display names and addresses)
                           and "parts" (type, file name, and the decoded text of each text part
                           and each Kolab document; of an iCalendar part also its "summary",
                           "description" and "location", unfolded and unescaped)
  file-texts FILE          the same for a message in a file (no server involved)
  file-people FILE         each address of the To and Cc fields of a message in a file as Python's
                           email package reads it, one a line: "FIELD | NAME | ADDRESS"
  digests NAME             for messages of any size: one line per leaf part of each message,
                           "UID TYPE FILE LENGTH SHA256" of the part's decoded content (FILE "-"
                           for none; text with its line ends as sent)
  file-digests FILE        the same for a message in a file (UID 0)
  headers NAME             each message's header fields as Python's email package reads them, one a
                           line, "UID NAME: VALUE" (encoded words decoded, each run of white space one blank), in order
  file-headers FILE        the same for a message in a file (UID 0)
  file-calendar FILE OUT   the message's text/calendar part as python-icalendar reads it: one line
                           "method: M", one "organizer: ADDRESS", and one per attendee
                           "attendee: ADDRESS role=R partstat=P rsvp=V" ("-" for a missing
                           parameter), addresses without "mailto:"; the part's text written to OUT
  fill NAME COUNT [BYTES]  appends COUNT mails ("Mail 1" ...), small or with a text of about BYTES
  copy NAME UID [TO]       copies the message into TO (default: its own folder, as a second copy);
                           prints the copy's UID
  edit NAME UID SUBJECT    appends the message again with another subject and every other header
                           kept (as a mail program edits a draft), then deletes the original;
                           prints the new UID
  expunge NAME UID         deletes the message
  flags NAME               one line per message: "UID | SUBJECT | FLAGS"
  titles NAME              the same with a groupware item's title from its own document (an
                           event's or task's summary, a contact's full name) for the subject;
                           folder configuration messages left out
  header NAME UID FIELD    the message's value of the header field, "-" for none
  recurrence NAME          one line per groupware item not deleted: its Kolab XML recurrence as
                           "SUMMARY: cycle=... interval=... days=... range=TYPE:VALUE exclusions=..."
  elements NAME ELEMENT... one line per groupware item of the folder that is not deleted, by UID:
                           its summary, then the text of each named child of its document's
                           root ("-" for none), separated by blanks
  document NAME FILE       the newest message of the folder that is not deleted and carries a
                           groupware item: its item document (the application/x-vnd.kolab.*
                           part) written to FILE; prints "From: ..." and "Text: ..." (the
                           text/plain part, stripped)
  paths NAME PATH...       one line per groupware item that is not deleted, by UID: its summary and
                           the text of each PATH (an xml.etree path) in its item document,
                           "SUMMARY | PATH=TEXT | ...", the text in Python's repr, None when missing
"""
import base64
import hashlib
import json
import email
import email.policy
import xml.etree.ElementTree as ElementTree
import os
import re
import sys

import imaplib

host, user, action = sys.argv[1], sys.argv[2], sys.argv[3]
args = sys.argv[4:]


def texts(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        entry = {"type": part.get_content_type(), "file": part.get_filename() or ""}
        if part.get_content_maintype() == "text":
            entry["text"] = part.get_content()
        if part.get_content_type() == "text/calendar":
            for line in re.sub(r"\r?\n[ \t]", "", entry["text"]).splitlines():
                name, _, value = line.partition(":")
                if name in ("SUMMARY", "DESCRIPTION", "LOCATION"):
                    entry[name.lower()] = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) in "nN" else m.group(1), value)
        elif part.get_content_type().startswith("application/x-vnd.kolab."):
            entry["text"] = part.get_payload(decode=True).decode("utf-8")
        parts.append(entry)
    return {"subject": str(message.get("Subject", "")), "from": str(message.get("From", "")),
            "to": str(message.get("To", "")), "parts": parts}


def digests(uid, raw):
    message = email.message_from_bytes(raw)
    lines = []
    for part in message.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        lines.append("%d %s %s %d %s" % (uid, part.get_content_type(), part.get_filename() or "-", len(data),
                                         hashlib.sha256(data).hexdigest()))
    return lines


def headers(uid, raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    return ["%d %s: %s" % (uid, name, re.sub(r"\s+", " ", str(value)).strip()) for name, value in message.items()]


def emit(objects):
    sys.stdout.buffer.write("".join(json.dumps(o, ensure_ascii=False) + "\n" for o in objects).encode("utf-8"))


if action == "file-texts":
    with open(args[0], "rb") as f:
        emit([texts(f.read())])
    sys.exit(0)
if action == "file-calendar":
    import icalendar  # only this action needs it

    with open(args[0], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    part = next(p for p in message.walk() if p.get_content_type() == "text/calendar")
    with open(args[1], "wb") as f:
        f.write(part.get_payload(decode=True))
    calendar = icalendar.Calendar.from_ical(part.get_payload(decode=True))
    address = lambda v: re.sub(r"(?i)^mailto:", "", str(v))
    lines = ["method: %s" % calendar.get("METHOD")]
    for event in calendar.walk("VEVENT"):
        lines.append("organizer: %s" % address(event.get("ORGANIZER", "-")))
        attendees = event.get("ATTENDEE", [])
        for a in attendees if isinstance(attendees, list) else [attendees]:
            lines.append("attendee: %s role=%s partstat=%s rsvp=%s" % (
                address(a), a.params.get("ROLE", "-"), a.params.get("PARTSTAT", "-"), a.params.get("RSVP", "-")))
    print("\n".join(lines))
    sys.exit(0)
if action == "file-digests":
    with open(args[0], "rb") as f:
        print("\n".join(digests(0, f.read())))
    sys.exit(0)
if action == "file-people":
    with open(args[0], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    lines = ["%s | %s | %s" % (field, address.display_name, address.addr_spec)
             for field in ("To", "Cc") for address in (message[field].addresses if message[field] else ())]
    sys.stdout.buffer.write("".join(line + "\n" for line in lines).encode("utf-8"))
    sys.exit(0)
if action == "file-headers":
    with open(args[0], "rb") as f:
        sys.stdout.buffer.write(("\n".join(headers(0, f.read())) + "\n").encode("utf-8"))
    sys.exit(0)

imap = imaplib.IMAP4(host, 143)
imap.login(user, os.environ["IMAP_PASSWORD"])


def to_wire(name):
    """A folder name in modified UTF-7."""
    out, pending = [], []

    def flush():
        if pending:
            data = "".join(pending).encode("utf-16-be")
            out.append("&" + base64.b64encode(data).decode().rstrip("=").replace("/", ",") + "-")
            pending.clear()

    for c in name:
        if 0x20 <= ord(c) <= 0x7E:
            flush()
            out.append("&-" if c == "&" else c)
        else:
            pending.append(c)
    flush()
    return "".join(out)


def from_wire(name):
    """A folder name from modified UTF-7."""
    def decode(m):
        if not m.group(1):
            return "&"
        data = m.group(1).replace(",", "/")
        return base64.b64decode(data + "=" * (-len(data) % 4)).decode("utf-16-be")
    return re.sub(r"&([A-Za-z0-9+,]*)-", decode, name)


def quoted(name):
    wire = to_wire(name)
    return '"%s"' % wire.replace("\\", "\\\\").replace('"', '\\"')


def listing(command):
    typ, lines = imap._simple_command(command, '""', '"*"')
    typ, lines = imap._untagged_response(typ, lines, command)
    out = []
    for line in lines or []:
        if not line:
            continue
        if isinstance(line, tuple):  # a name sent as a literal
            attributes = re.match(rb"\((.*?)\)", line[0]).group(1)
            out.append((from_wire(line[1].decode("utf-8")), attributes.decode()))
            continue
        m = re.match(rb'\((.*?)\) (?:"."|NIL) (.*)$', line)
        name = m.group(2).decode("utf-8")
        if name.startswith('"'):
            name = name[1:-1]
        out.append((from_wire(name), m.group(1).decode()))
    return out


def annotation(name):
    if "ANNOTATEMORE" not in imap.capabilities:
        return None
    try:
        typ, data = imap.getannotation(quoted(name), '"/vendor/kolab/folder-type"', '"value.shared"')
    except imaplib.IMAP4.error:
        return None  # no annotations on this server
    for item in data or []:
        text = item[0] if isinstance(item, tuple) else item
        if not text:
            continue
        m = re.search(rb'"value.shared" (?:"([^"]*)"|NIL)', text)
        if m and m.group(1):
            return m.group(1).decode()
    return ""


def configured_class(name, attributes):
    if "\\Noselect" in attributes:
        return ""
    typ, data = imap.select(quoted(name), readonly=True)
    if int(data[0] or 0) == 0:
        return ""
    typ, parts = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (X-Folderclass)])")
    for part in parts:
        if isinstance(part, tuple):
            m = re.search(rb"X-Folderclass:\s*(\S+)", part[1], re.I)
            if m:
                return m.group(1).decode()
    return ""


def folder_messages(name, search="ALL"):
    """(UID, text) of each message of the folder that the search finds, by UID, folder
    configuration messages left out."""
    imap.select(quoted(name), readonly=True)
    typ, data = imap.uid("SEARCH", search)
    found = []
    for uid in (data[0].split() if data and data[0] else []):
        typ, parts = imap.uid("FETCH", uid, "(BODY.PEEK[])")
        raw = next(p[1] for p in parts if isinstance(p, tuple))
        if email.message_from_bytes(raw).get("X-Folderclass") is None:
            found.append((int(uid), raw))
    return sorted(found, key=lambda f: f[0])


if action == "folders":
    subscribed = {n for n, _ in listing("LSUB")}
    lines = []
    for name, attributes in listing("LIST"):
        kind = annotation(name)
        if kind is None:
            kind = configured_class(name, attributes)
        line = "%s\t%s" % (name, kind or "-")
        if name in subscribed:
            line += " subscribed"
        lines.append(line)
    print("\n".join(sorted(lines)))
elif action == "create":
    name = args[0]
    imap.create(quoted(name))
    if len(args) > 1:
        kinds = {"IPF.Note": "mail", "IPF.Appointment": "event", "IPF.Contact": "contact", "IPF.Task": "task",
                 "IPF.StickyNote": "note", "IPF.Journal": "journal"}
        typ, data = imap.setannotation(quoted(name), '"/vendor/kolab/folder-type"',
                                       '("value.shared" "%s")' % kinds[args[1]]) if "ANNOTATEMORE" in imap.capabilities \
            else ("NO", None)
        if typ != "OK":
            config = ("Subject: IMAP Folder configuration\r\nMIME-Version: 1.0\r\nX-Folderclass: %s\r\n\r\n"
                      "configuration\r\n" % args[1]).encode()
            imap.append(quoted(name), None, None, config)
elif action == "delete":
    imap.delete(quoted(args[0]))
elif action == "subscribe":
    imap.subscribe(quoted(args[0]))
elif action == "setacl":
    imap.setacl(quoted(args[0]), args[1], args[2])
elif action == "getacl":
    typ, data = imap.getacl(quoted(args[0]))
    words = data[0].decode().split()[1:]
    print("\n".join("%s %s" % (words[i], words[i + 1]) for i in range(0, len(words) - 1, 2)))
elif action == "messages":
    lines = []
    for uid, raw in folder_messages(args[0]):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        tree = []
        for part in message.walk():
            if part.is_multipart():
                continue
            tree.append("%s;%s" % (part.get_content_type(), part.get_filename() or ""))
        lines.append("%s | %s | %s | %s" % (uid, message.get("Subject", ""), message.get("X-Kolab-Type", ""),
                                              ",".join(tree)))
    print("\n".join(lines))
elif action == "body":
    imap.select(quoted(args[0]), readonly=True)
    typ, parts = imap.uid("FETCH", args[1], "(BODY.PEEK[])")
    sys.stdout.write(next(p[1] for p in parts if isinstance(p, tuple)).decode("utf-8", "replace"))
elif action == "digests":
    imap.select(quoted(args[0]), readonly=True)
    typ, data = imap.uid("SEARCH", "ALL")
    for uid in (data[0].split() if data and data[0] else []):
        typ, parts = imap.uid("FETCH", uid, "(BODY.PEEK[])")
        print("\n".join(digests(int(uid), next(p[1] for p in parts if isinstance(p, tuple)))))
elif action == "headers":
    lines = []
    for uid, raw in folder_messages(args[0]):
        lines.extend(headers(int(uid), raw))
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))
elif action == "texts":
    emit(texts(raw) for _, raw in folder_messages(args[0]))
elif action == "elements":
    for _, raw in folder_messages(args[0], "UNDELETED"):
        for part in email.message_from_bytes(raw, policy=email.policy.default).walk():
            if part.get_content_type().startswith("application/x-vnd.kolab."):
                root = ElementTree.fromstring(part.get_payload(decode=True))
                print(" ".join([root.findtext("summary") or ""] + [root.findtext(e) or "-" for e in args[1:]]))
elif action == "document":
    items = [(uid, email.message_from_bytes(raw, policy=email.policy.default))
             for uid, raw in folder_messages(args[0], "UNDELETED")]
    items = [message for _, message in items if message.get("X-Kolab-Type")]
    if not items:
        sys.exit("no groupware item in " + args[0])
    message = items[-1]
    text = ""
    for part in message.walk():
        if part.get_content_type().startswith("application/x-vnd.kolab."):
            with open(args[1], "wb") as f:
                f.write(part.get_payload(decode=True))
        elif part.get_content_type() == "text/plain" and not text:
            text = part.get_content().strip()
    print("From: %s" % message.get("From", ""))
    print("Text: %s" % text)
elif action == "append":
    with open(args[1], "rb") as f:
        typ, resp = imap.append(quoted(args[0]), None, None, f.read())
    uid = re.search(rb"APPENDUID \d+ (\d+)", resp[0] or b"")
    print(uid.group(1).decode() if uid else "")
elif action == "fill":
    size = int(args[2]) if len(args) > 2 else 0
    for n in range(1, int(args[1]) + 1):
        body = "Number %d.\r\n" % n + ("Line of mail %d.\r\n" % n) * (size // 20)
        text = ("From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Mail %d\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n%s" % (n, body)).encode()
        imap.append(quoted(args[0]), None, None, text)
elif action == "copy":
    imap.select(quoted(args[0]))
    typ, resp = imap.uid("COPY", args[1], quoted(args[2] if len(args) > 2 else args[0]))
    if typ != "OK":
        sys.exit("COPY refused: %s" % resp)
    typ, codes = imap.response("COPYUID")
    uid = re.search(rb"\d+ \S+ (\d+)", codes[-1] or b"") if codes and codes[-1] else None
    print(uid.group(1).decode() if uid else "")
elif action == "edit":
    imap.select(quoted(args[0]))
    typ, parts = imap.uid("FETCH", args[1], "(BODY.PEEK[])")
    raw = next(p[1] for p in parts if isinstance(p, tuple))
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = [l for l in re.split(rb"\r\n(?![ \t])", head) if not l.lower().startswith(b"subject:")]
    lines.append(b"Subject: " + args[2].encode())
    typ, resp = imap.append(quoted(args[0]), None, None, b"\r\n".join(lines) + b"\r\n\r\n" + body)
    uid = re.search(rb"APPENDUID \d+ (\d+)", resp[0] or b"")
    imap.uid("STORE", args[1], "+FLAGS.SILENT", "(\\Deleted)")
    imap.uid("EXPUNGE", args[1])
    print(uid.group(1).decode() if uid else "")
elif action == "expunge":
    imap.select(quoted(args[0]))
    imap.uid("STORE", args[1], "+FLAGS.SILENT", "(\\Deleted)")
    imap.uid("EXPUNGE", args[1])
elif action == "flags":
    imap.select(quoted(args[0]), readonly=True)
    typ, data = imap.uid("SEARCH", "ALL")
    for uid in (data[0].split() if data and data[0] else []):
        typ, parts = imap.uid("FETCH", uid, "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        meta = next(p for p in parts if isinstance(p, tuple))
        flags = re.search(rb"FLAGS \(([^)]*)\)", meta[0])
        subject = email.message_from_bytes(meta[1], policy=email.policy.default).get("Subject", "")
        print("%s | %s | %s" % (uid.decode(), subject, flags.group(1).decode() if flags else ""))
elif action == "titles":
    for uid, raw in folder_messages(args[0]):
        typ, parts = imap.uid("FETCH", str(uid), "(FLAGS)")
        flags = re.search(rb"FLAGS \(([^)]*)\)", parts[0] if isinstance(parts[0], bytes) else parts[0][0])
        message = email.message_from_bytes(raw, policy=email.policy.default)
        title = message.get("Subject", "")
        for part in message.walk():
            if part.get_content_type().startswith("application/x-vnd.kolab."):
                for element in ElementTree.fromstring(part.get_payload(decode=True)).iter():
                    if element.tag.rpartition("}")[2] in ("summary", "full-name"):
                        title = element.text or ""
                        break
        print("%d | %s | %s" % (uid, title, flags.group(1).decode() if flags else ""))
elif action == "header":
    imap.select(quoted(args[0]), readonly=True)
    typ, parts = imap.uid("FETCH", args[1], "(BODY.PEEK[HEADER])")
    message = email.message_from_bytes(next(p[1] for p in parts if isinstance(p, tuple)))
    print(message.get(args[2], "-"))
elif action == "recurrence":
    for _, raw in folder_messages(args[0], "UNDELETED"):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        for part in message.walk():
            if not part.get_content_type().startswith("application/x-vnd.kolab."):
                continue
            root = ElementTree.fromstring(part.get_payload(decode=True))
            summary = root.findtext("summary") or ""
            rec = root.find("recurrence")
            if rec is None:
                print("%s: none" % summary)
                continue
            rng = rec.find("range")
            print("%s: cycle=%s interval=%s days=%s range=%s:%s exclusions=%s" % (
                summary, rec.get("cycle"), rec.findtext("interval"), ",".join(d.text for d in rec.findall("day")),
                rng.get("type") if rng is not None else "", (rng.text or "") if rng is not None else "",
                ",".join(e.text for e in rec.findall("exclusion"))))
elif action == "paths":
    for uid, raw in folder_messages(args[0], "UNDELETED"):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        for part in message.walk():
            if part.get_content_type().startswith("application/x-vnd.kolab."):
                root = ElementTree.fromstring(part.get_payload(decode=True))
                print(" | ".join([root.findtext("summary") or ""] +
                                 ["%s=%r" % (path, root.findtext(path)) for path in args[1:]]))
imap.logout()
