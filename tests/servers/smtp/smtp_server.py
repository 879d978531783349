#!/usr/bin/python3
"""SMTP server for the tests, built on aiosmtpd (and for the README's road on a local test server).

It listens on one loopback address, prints "READY <port>" once it accepts connections, and
records what it receives in the folder given by --record:
  events.log     one line for every EHLO, HELO, STARTTLS, AUTH, MAIL, RCPT and DATA, and
                 "held" when the server stalls with a message's text (--hold-data): the
                 event's name, then tab-separated name=value fields whose values are
                 percent-encoded (lists: percent-encoded items joined by ",")
  msg-<n>.eml    the message text of the n-th accepted DATA, exactly as it arrived after
                 the transparency dots were removed (line ends are left as sent)
"""
import argparse
import asyncio
import hmac
import os
import secrets
import signal
import ssl
import sys
import time
from base64 import b64decode
from urllib.parse import quote

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        # A server started again on the same folder adds to the mails it kept.
        self.count = max((int(name[4:-4]) for name in os.listdir(folder)
                          if name.startswith("msg-") and name.endswith(".eml") and name[4:-4].isdigit()),
                         default=0)
        self.events = open(os.path.join(folder, "events.log"), "a", encoding="utf-8")

    def event(self, kind, session, **fields):
        fields["tls"] = bool(session is not None and session.ssl)
        line = [kind]
        for name, value in fields.items():
            line.append("%s=%s" % (name, encode_field(value)))
        self.events.write("\t".join(line) + "\n")
        self.events.flush()

    def message(self, content):
        self.count += 1
        name = "msg-%d.eml" % self.count
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(content)
        return name


def fill_disk(path):
    """Makes the file at path take every free block of its disk."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        size, chunk = os.fstat(fd).st_size, 1 << 30
        while chunk >= 4096:
            try:
                os.posix_fallocate(fd, size, chunk)
                size += chunk
            except OSError:
                chunk //= 2
    finally:
        os.close(fd)


def encode_field(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (list, tuple)):
        return ",".join(quote(str(v), safe="") for v in value)
    if value is None:
        return ""
    return quote(str(value), safe="")


def as_text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


class Handler:
    def __init__(self, args, recorder):
        self.args = args
        self.rec = recorder
        self.users = {}
        for entry in args.user:
            name, _, password = entry.partition(":")
            if password.startswith("@env:"):
                password = os.environ[password[len("@env:"):]]
            self.users[name.encode()] = password.encode()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.rec.event("ehlo", session, name=hostname)
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        self.rec.event("helo", session, name=hostname)
        return "250 %s" % server.hostname

    def handle_STARTTLS(self, server, session, envelope):
        self.rec.event("starttls", session)
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.rec.event("mail", session, address=address, options=mail_options)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.reject_rcpt:
            self.rec.event("rcpt", session, address=address, accepted=False)
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        self.rec.event("rcpt", session, address=address, accepted=True)
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.reject_data:
            self.rec.event("data", session, accepted=False)
            return "554 5.6.0 Message content rejected"
        if self.args.fill_on_data:
            fill_disk(self.args.fill_on_data)
        if self.args.hold_data:
            # The whole server stalls with the text taken, as a stopped process does: nothing is
            # answered or accepted meanwhile, and a client that leaves does not take back the
            # message the server has in full.
            self.rec.event("held", session)
            while not os.path.exists(self.args.hold_data):
                time.sleep(0.05)
        name = self.rec.message(envelope.original_content)
        self.rec.event("data", session, accepted=True, file=name,
                       mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                       login=as_text(getattr(session.auth_data, "login", None)))
        return "250 2.0.0 Message accepted for delivery"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and self.users.get(auth_data.login) == auth_data.password)
        self.rec.event("auth", session, mechanism=mechanism,
                       login=as_text(getattr(auth_data, "login", b"")), success=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    # Offered next to the built-in PLAIN and LOGIN (aiosmtpd turns "__" into "-").
    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%s@%s>" % (secrets.token_hex(8), server.hostname)).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = answer.partition(b" ")
        password = self.users.get(login)
        ok = password is not None and hmac.compare_digest(
            hmac.new(password, challenge, "md5").hexdigest().encode(), digest)
        self.rec.event("auth", server.session, mechanism="CRAM-MD5",
                       login=as_text(login), success=ok)
        return AuthResult(success=ok, handled=False,
                          auth_data=LoginPassword(login, b"") if ok else None)


def ntlm_type2(challenge=bytes(range(1, 9)), target="DOM"):
    """A type 2 message: the 8-byte challenge and a target name, as a Windows server sends."""
    name = target.encode("utf-16-le")
    head = b"NTLMSSP\0" + (2).to_bytes(4, "little")
    head += len(name).to_bytes(2, "little") * 2 + (48).to_bytes(4, "little")
    head += (0x00028205).to_bytes(4, "little") + challenge + bytes(16)
    return head + name


class NtlmHandler(Handler):
    """Offers NTLM as well. The exchange is recorded (negotiate and authenticate message in
    hex, the user name from the authenticate message) and accepted; the test checks the
    responses itself."""

    async def auth_NTLM(self, server, args):
        negotiate = b64decode(args[1]) if len(args) > 1 else b""
        challenge = (bytes.fromhex(self.args.ntlm_challenge) if self.args.ntlm_challenge
                     else ntlm_type2())
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            self.rec.event("auth", server.session, mechanism="NTLM", negotiate=negotiate.hex(),
                           success=False)
            return AuthResult(success=False, handled=True)
        length = int.from_bytes(answer[36:38], "little")
        offset = int.from_bytes(answer[40:44], "little")
        login = answer[offset:offset + length].decode("utf-16-le", "replace")
        self.rec.event("auth", server.session, mechanism="NTLM", negotiate=negotiate.hex(),
                       authenticate=answer.hex(), login=login, success=True)
        return AuthResult(success=True, handled=False,
                          auth_data=LoginPassword(login.encode(), b""))


class ImplicitTls(SMTP):
    """TLS from the start (a submission port such as 465): the session is protected from its
    first byte, which aiosmtpd notes only after STARTTLS."""

    def connection_made(self, transport):
        super().connection_made(transport)
        self.session.ssl = transport.get_extra_info("ssl_object")


class RefusingEhlo(SMTP):
    async def smtp_EHLO(self, hostname):
        await self.push("500 5.5.1 EHLO not supported")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", action="append", default=[],
                   help="name:password, or name:@env:VARIABLE to keep the password off the command line")
    p.add_argument("--auth-require-tls", action="store_true")
    p.add_argument("--refuse-ehlo", action="store_true")
    p.add_argument("--reject-rcpt", action="append", default=[])
    p.add_argument("--reject-data", action="store_true")
    p.add_argument("--fill-on-data", help="fill the disk of this file before answering a message")
    p.add_argument("--hold-data", help="stall the whole server after a message's text until this file exists")
    p.add_argument("--size", type=int, default=0, help="advertise SIZE with this limit")
    p.add_argument("--ntlm", action="store_true", help="offer AUTH NTLM as well")
    p.add_argument("--ntlm-challenge", default="", help="type 2 message to send (hex)")
    p.add_argument("--implicit-tls", action="store_true", help="TLS from the start (--cert)")
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args.record)
    handler = (NtlmHandler if args.ntlm else Handler)(args, recorder)
    cls = RefusingEhlo if args.refuse_ehlo else ImplicitTls if args.implicit_tls else SMTP

    def factory():
        return cls(handler, hostname="smtp.test", ident="test server",
                   tls_context=None if args.implicit_tls else tls, data_size_limit=args.size or None,
                   auth_require_tls=args.auth_require_tls and not args.implicit_tls,
                   authenticator=handler.authenticate)

    loop = asyncio.new_event_loop()
    try:
        server = loop.run_until_complete(loop.create_server(factory, args.host, args.port,
                                                            ssl=tls if args.implicit_tls else None))
    except OSError as e:
        print("smtp_server: cannot listen on %s:%d: %s" % (args.host, args.port, e.strerror or e),
              file=sys.stderr)
        return 1
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("READY %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
