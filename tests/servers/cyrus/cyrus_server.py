#!/usr/bin/python3
"""A private Cyrus IMAP instance for tests and demos.

Everything the instance owns lives in one folder: configuration, sasldb, mail spool,
certificates, sockets, the master's pid and log. The master runs in a process group of its
own; `stop` ends that group and removes the folder, so nothing is left behind.

Two loopback addresses are served, both on the standard ports (143 plain and STARTTLS,
993 TLS from the start): the first with the legacy annotation commands (ANNOTATEMORE),
the second, sharing the same mailboxes, without them.

Sub-commands (all print key=value lines on success, exit non-zero with a message on failure):
  start  --dir D --address A --address-nolegacy B [--owner PID] [--imap-port P] [--imaps-port P]
         With --owner, a guardian process stops the instance when that process ends.
  stop   --dir D
  halt   --dir D   end the server processes, keeping the folder and the mailboxes
  resume --dir D   start the server processes of a halted instance again
  stall  --dir D   stop the server processes where they are (SIGSTOP): connections stay open,
                   what clients send waits in them unread, and nothing is answered
  unstall --dir D  let the stalled processes go on (SIGCONT): they read and answer what waited
  adduser --dir D --user NAME --password SECRET [--no-mailbox]
  deliver --dir D --user NAME [--file F]   deliver a mail (F, or standard input) into the
                   user's INBOX as a mail server does, through the instance's LMTP service
  run-demo [--address A]   start an instance in a fresh folder with the account demo and a
                   colleague's account bob, each with its INBOX
"""

import argparse
import errno
import imaplib
import os
import pwd
import secrets
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

CYRUS_BIN = "/usr/lib/cyrus/bin"
CYRMASTER = "/usr/sbin/cyrmaster"
SASLPASSWD2 = "/usr/sbin/saslpasswd2"
ADMIN = "cyrus"
COLLEAGUE = "bob"
START_TIMEOUT = 30.0

KOLAB_ENTRIES = ("/vendor/kolab/folder-type", "/vendor/kolab/incidences-for")
SYSLOG_PREFIX = "cyrus-test"

# What an instance needs of the machine, each with the Debian package that brings it.
NEEDED_PROGRAMS = ((CYRMASTER, "cyrus-imapd"), (f"{CYRUS_BIN}/imapd", "cyrus-imapd"),
                   (f"{CYRUS_BIN}/ctl_cyrusdb", "cyrus-imapd"), (SASLPASSWD2, "sasl2-bin"),
                   ("openssl", "openssl"))


def fail(message):
    print(f"cyrus_server: {message}", file=sys.stderr)
    sys.exit(1)


def read_state(folder):
    state = {}
    try:
        with open(os.path.join(folder, "instance.env"), encoding="ascii") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                state[key] = value
    except FileNotFoundError:
        pass
    return state


def write_state(folder, state):
    path = os.path.join(folder, "instance.env")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        for key, value in state.items():
            f.write(f"{key}={value}\n")


RUN_PREFIX = "arvolin-cyrus-run-"
RUN_PARENTS = ("/dev/shm", "/tmp")


def run_folder():
    """A folder for the process files and sockets, on a memory file system where there is one,
    as servers keep them in /run/cyrus: imapd rewrites its process file with every command, and
    on a busy disk that rename alone took milliseconds. Its path is short whatever the
    instance's folder: a socket's path must fit in 108 bytes. The spool stays on disk."""
    for parent in RUN_PARENTS:
        if os.path.isdir(parent) and os.access(parent, os.W_OK | os.X_OK):
            return tempfile.mkdtemp(prefix=RUN_PREFIX, dir=parent)
    fail("no folder for the process files and sockets")


def imapd_conf(folder, legacy_annotations, run):
    lines = {
        "configdirectory": f"{folder}/config",
        "partition-default": f"{folder}/spool",
        "defaultpartition": "default",
        "sievedir": f"{folder}/sieve",
        "sieveusehomedir": "false",
        "temp_path": f"{folder}/tmp",
        "proc_path": f"{run}/proc",
        "mboxname_lockpath": f"{folder}/config/lock",
        "idlesocket": f"{run}/socket/idle",
        "notifysocket": f"{run}/socket/notify",
        "lmtpsocket": f"{run}/socket/lmtp",
        "admins": ADMIN,
        "allowplaintext": "yes",
        "allowanonymouslogin": "no",
        "failedloginpause": "0",
        "sasl_pwcheck_method": "auxprop",
        "sasl_auxprop_plugin": "sasldb",
        "sasl_sasldb_path": f"{folder}/sasldb2",
        "sasl_mech_list": "PLAIN LOGIN CRAM-MD5 NTLM",
        "sasl_auto_transition": "no",
        "unixhierarchysep": "no",
        "altnamespace": "no",
        "virtdomains": "no",
        "hashimapspool": "false",
        "umask": "077",
        "tls_server_cert": f"{folder}/tls/server.pem",
        "tls_server_key": f"{folder}/tls/server.key",
        "annotation_definitions": f"{folder}/annotations.conf",
        "annotation_enable_legacy_commands": "1" if legacy_annotations else "0",
        "syslog_prefix": SYSLOG_PREFIX,
    }
    return "".join(f"{k}: {v}\n" for k, v in lines.items())


def cyrus_conf(folder, address, address_nolegacy, imap_port, imaps_port, run):
    # Each block over several lines: a block written on one line is ignored by the master.
    # -U 1 gives every connection a fresh imapd, which reads the configuration anew.
    # Mail is delivered as a mail server hands it over: LMTP on the instance's own socket.
    services = [f'  lmtpunix cmd="lmtpd -C {folder}/imapd.conf" listen="{run}/socket/lmtp" prefork=0']
    for name, conf, addr in (("", "imapd.conf", address),
                             ("nl", "imapd-nolegacy.conf", address_nolegacy)):
        services.append(f'  imap{name} cmd="imapd -U 1 -C {folder}/{conf}" '
                        f'listen="{addr}:{imap_port}" prefork=0')
        services.append(f'  imaps{name} cmd="imapd -s -U 1 -C {folder}/{conf}" '
                        f'listen="{addr}:{imaps_port}" prefork=0')
    return ("START {\n"
            f'  recover cmd="ctl_cyrusdb -C {folder}/imapd.conf -r"\n'
            "}\n"
            "SERVICES {\n" + "\n".join(services) + "\n}\n"
            "EVENTS {\n}\n")


def make_certificates(folder, addresses):
    tls = os.path.join(folder, "tls")
    os.makedirs(tls)
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=tls,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Elliptic-curve keys: an RSA key of the same strength takes most of a test server's start.
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=Arvolin test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    sans = ",".join(["DNS:localhost"] + [f"IP:{a}" for a in addresses])
    with open(os.path.join(tls, "ext.cnf"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    os.remove(os.path.join(tls, "ca.key"))


def chown_tree(path):
    shutil.chown(path, "cyrus", "mail")
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            shutil.chown(os.path.join(root, name), "cyrus", "mail")


def set_password(folder, user, password):
    subprocess.run([SASLPASSWD2, "-p", "-c", "-f", f"{folder}/sasldb2", user],
                   input=password.encode() + b"\n", check=True)
    shutil.chown(f"{folder}/sasldb2", "cyrus", "mail")
    os.chmod(f"{folder}/sasldb2", 0o640)


def check_machine(addresses, ports):
    """Fails in words when the machine lacks what the instance needs or another program holds
    its addresses: the server itself would only fall silent, telling the system log why.
    addresses: (address, what it is for) pairs."""
    missing = []
    for program, package in NEEDED_PROGRAMS:
        found = shutil.which(program)
        if not found or not os.access(found, os.X_OK):
            missing.append(f"{program} (package {package})")
    try:
        pwd.getpwnam("cyrus")
    except KeyError:
        missing.append("the user cyrus (package cyrus-common)")
    if missing:
        fail("Cyrus IMAP cannot start on this machine, it lacks " + ", ".join(missing) +
             ": scripts/bootstrap.sh installs them (apt-get install cyrus-imapd cyrus-clients "
             "sasl2-bin libsasl2-modules)")
    for address, role in addresses:
        for port in ports:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind((address, port))
                except OSError as e:
                    if e.errno == errno.EADDRINUSE:
                        fail(f"another program listens on {address}:{port} already "
                             f"(ss -ltnp shows which){role}: choose another loopback address")
                    if e.errno == errno.EADDRNOTAVAIL:
                        fail(f"{address} is no address of this machine{role}: give a loopback "
                             f"address such as 127.0.0.2")
                    fail(f"{address}:{port} cannot be served{role}: {e.strerror}")


def system_log(since):
    """This instance's lines in the system log, where Cyrus writes its reasons, or why there are
    none to show."""
    if not os.path.exists("/dev/log"):
        return ("Cyrus writes its reasons to the system log, and this machine has none "
                "(no /dev/log): they are lost")
    lines = []
    if shutil.which("journalctl"):
        out = subprocess.run(["journalctl", "-q", "--no-pager", f"--since=@{int(since)}"],
                             capture_output=True, text=True, errors="replace", timeout=20).stdout
        lines = [line for line in out.splitlines() if SYSLOG_PREFIX in line]
    else:
        for path in ("/var/log/mail.log", "/var/log/syslog", "/var/log/messages"):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines += [line.rstrip("\n") for line in f if SYSLOG_PREFIX in line]
            except OSError:
                pass
    if not lines:
        return "the system log holds no line of it"
    return "its lines in the system log:\n" + "\n".join(lines[-40:])


def why_not_started(folder, master, address, port, since):
    code = master.poll()
    said = [f"Cyrus did not start on {address}:{port}: " +
            (f"its master process ended at once (exit status {code})" if code is not None
             else f"no greeting within {START_TIMEOUT:.0f} s")]
    with open(f"{folder}/master.log", encoding="utf-8", errors="replace") as f:
        output = f.read().strip()
    said.append("its output:\n" + output if output else "it wrote nothing of its own")
    said.append(system_log(since))
    return "\n".join(said)


def wait_for_greeting(address, port, deadline, alive=lambda: True):
    while time.monotonic() < deadline and alive():
        try:
            with socket.create_connection((address, port), timeout=2) as s:
                if s.recv(512).startswith(b"* OK"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def group_alive(pgid):
    """True while a process of the group runs; zombies waiting for a reaper do not count."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(") ", 1)[-1].split()
        except OSError:
            continue
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def stop_instance(folder):
    try:
        with open(os.path.join(folder, "guardian.pid"), encoding="ascii") as f:
            guardian = int(f.read().strip() or 0)
        if guardian > 0 and guardian != os.getpid():
            os.kill(guardian, signal.SIGKILL)
    except (OSError, ValueError):
        pass
    # The instance is thrown away with its folders, so there is nothing to shut down gracefully.
    halt_instance(folder)
    run = read_state(folder).get("run_dir", "")
    parent, name = os.path.split(run)
    if parent in RUN_PARENTS and name.startswith(RUN_PREFIX):
        shutil.rmtree(run, ignore_errors=True)
    if os.path.isfile(os.path.join(folder, "instance.env")):
        shutil.rmtree(folder, ignore_errors=True)


def admin_session(state):
    conn = imaplib.IMAP4(state["address"], int(state["imap_port"]))
    conn.login(ADMIN, state["admin_password"])
    return conn


def deliver(state, user, message):
    """Hands the message to the instance's lmtpd for the user's INBOX, as a mail server does;
    fails with the server's answer."""
    socket_path = os.path.join(state["run_dir"], "socket", "lmtp")
    if not message.endswith(b"\n"):
        message += b"\r\n"
    try:
        with smtplib.LMTP(socket_path) as lmtp:
            refused = lmtp.sendmail("postmaster@example.org", [user], message)
    except (smtplib.SMTPException, OSError) as e:
        fail(f"the server did not take the mail for {user}: {e}")
    if refused:
        fail(f"the server did not take the mail for {user}: {refused[user]}")


def create_mailbox(state, user):
    conn = admin_session(state)
    try:
        typ, data = conn.create(f"user.{user}")
        if typ != "OK" and b"exists" not in b" ".join(d or b"" for d in data).lower():
            fail(f"CREATE user.{user}: {typ} {data}")
    finally:
        conn.logout()


def start_guardian(folder, owner):
    """Stops the instance when the owning process ends, even when it crashed."""
    if os.fork() != 0:
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    with open(os.path.join(folder, "guardian.pid"), "w", encoding="ascii") as f:
        f.write(str(os.getpid()))
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    try:
        while process_alive(owner) and os.path.isdir(folder):
            time.sleep(0.5)
        if os.path.isdir(folder):
            stop_instance(folder)
    finally:
        os._exit(0)


def spawn_master(folder, log_mode):
    """Starts cyrmaster in a session of its own, logging to master.log."""
    with open(f"{folder}/master.log", log_mode) as log:
        return subprocess.Popen(
            [CYRMASTER, "-C", f"{folder}/imapd.conf", "-M", f"{folder}/cyrus.conf",
             "-p", f"{folder}/master.pid", "-D"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
            cwd=folder)


def start_instance(args):
    folder = os.path.abspath(args.dir)
    if os.path.exists(folder) and os.listdir(folder):
        fail(f"{folder} is not empty")
    # The second address is one the person may never have named: a failure on it says why
    # the server wants it.
    check_machine(((args.address, ""),
                   (args.address_nolegacy,
                    f"; the test server takes {args.address_nolegacy} too, beside "
                    f"{args.address}, for the same mailboxes without the legacy annotation "
                    f"commands, so the address after the one chosen must be free as well")),
                  (args.imap_port, args.imaps_port))
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o750)
    for sub in ("config", "spool", "sieve", "tmp"):
        os.makedirs(os.path.join(folder, sub))
    for sub in ("db", "proc", "socket", "log", "msg", "user", "quota", "lock"):
        os.makedirs(os.path.join(folder, "config", sub))
    os.makedirs(os.path.join(folder, "spool", "stage."))

    run = run_folder()
    for sub in ("proc", "socket"):
        os.makedirs(os.path.join(run, sub))
    os.chmod(run, 0o750)
    chown_tree(run)
    with open(f"{folder}/imapd.conf", "w", encoding="ascii") as f:
        f.write(imapd_conf(folder, True, run))
    with open(f"{folder}/imapd-nolegacy.conf", "w", encoding="ascii") as f:
        f.write(imapd_conf(folder, False, run))
    with open(f"{folder}/cyrus.conf", "w", encoding="ascii") as f:
        f.write(cyrus_conf(folder, args.address, args.address_nolegacy,
                           args.imap_port, args.imaps_port, run))
    with open(f"{folder}/annotations.conf", "w", encoding="ascii") as f:
        for entry in KOLAB_ENTRIES:
            f.write(f"{entry},mailbox,string,backend,value.shared value.priv,a\n")

    make_certificates(folder, [args.address, args.address_nolegacy])
    admin_password = secrets.token_hex(12)
    set_password(folder, ADMIN, admin_password)
    chown_tree(folder)
    os.chmod(f"{folder}/tls/ca.pem", 0o644)

    started = time.time()
    master = spawn_master(folder, "wb")
    state = {
        "dir": folder,
        "run_dir": run,
        "pid": str(master.pid),
        "address": args.address,
        "address_nolegacy": args.address_nolegacy,
        "imap_port": str(args.imap_port),
        "imaps_port": str(args.imaps_port),
        "ca": f"{folder}/tls/ca.pem",
        "admin": ADMIN,
        "admin_password": admin_password,
    }
    write_state(folder, state)
    if args.owner:
        start_guardian(folder, args.owner)

    deadline = time.monotonic() + START_TIMEOUT
    ready = all(wait_for_greeting(a, p, deadline, lambda: master.poll() is None)
                for a in (args.address, args.address_nolegacy)
                for p in (args.imap_port,))
    if not ready or master.poll() is not None:
        why = why_not_started(folder, master, args.address, args.imap_port, started)
        stop_instance(folder)
        fail(why)
    return state


def halt_instance(folder):
    """Kills the master's process group (its imapd children share it); the folder stays."""
    state = read_state(folder)
    pid = int(state.get("pid", "0") or 0)
    if pid > 0 and group_alive(pid):
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while group_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def signal_instance(folder, number):
    """Sends the signal to the master's process group (its imapd children share it)."""
    pid = int(read_state(folder).get("pid", "0") or 0)
    if pid <= 0 or not group_alive(pid):
        fail(f"no running instance in {folder}")
    os.killpg(pid, number)


def resume_instance(folder):
    state = read_state(folder)
    if not state:
        fail(f"no instance in {folder}")
    master = spawn_master(folder, "ab")
    state["pid"] = str(master.pid)
    write_state(folder, state)
    deadline = time.monotonic() + START_TIMEOUT
    if not all(wait_for_greeting(a, int(state["imap_port"]), deadline)
               for a in (state["address"], state["address_nolegacy"])):
        fail(f"Cyrus did not answer again on {state['address']}")
    return state


def passable_temp_folder():
    """The temporary folder, where imapd (running as cyrus) may pass through every folder above
    it; else /tmp. A TMPDIR of the user's own (mode 0700) would leave Cyrus without its files."""
    folder = os.path.abspath(tempfile.gettempdir())
    path = folder
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return "/tmp"
        except OSError:
            return "/tmp"
        if path == "/":
            return folder
        path = os.path.dirname(path)


def instance_folder(folder):
    """The folder of an instance, or a failure that says it holds none: stop removes the folder it
    is given, which must be one that start made."""
    folder = os.path.abspath(folder)
    if not read_state(folder):
        fail(f"{folder} holds no test server (no instance.env): nothing was stopped")
    return folder


def print_state(state, keys):
    for key in keys:
        print(f"{key}={state[key]}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("start")
    p.add_argument("--dir", required=True)
    p.add_argument("--address", required=True)
    p.add_argument("--address-nolegacy", required=True)
    p.add_argument("--owner", type=int, default=0)
    p.add_argument("--imap-port", type=int, default=143)
    p.add_argument("--imaps-port", type=int, default=993)
    p = sub.add_parser("stop")
    p.add_argument("--dir", required=True)
    p = sub.add_parser("halt")
    p.add_argument("--dir", required=True)
    p = sub.add_parser("resume")
    p.add_argument("--dir", required=True)
    for command in ("stall", "unstall"):
        p = sub.add_parser(command)
        p.add_argument("--dir", required=True)
    p = sub.add_parser("adduser")
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--no-mailbox", action="store_true")
    p = sub.add_parser("deliver")
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--file")
    p = sub.add_parser("run-demo")
    p.add_argument("--address", default="127.0.0.2")
    args = parser.parse_args()

    if os.geteuid() != 0:
        fail("must run as root (the master binds the standard ports and runs imapd as cyrus)")

    keys = ("dir", "pid", "address", "address_nolegacy", "imap_port", "imaps_port", "ca")
    if args.command == "start":
        print_state(start_instance(args), keys + ("admin", "admin_password"))
    elif args.command == "stop":
        folder = instance_folder(args.dir)
        stop_instance(folder)
        print(f"stopped the test server and removed its folder {folder} with the mail")
    elif args.command == "halt":
        folder = instance_folder(args.dir)
        halt_instance(folder)
        print(f"halted the test server of {folder}: its processes have ended, as a server that is "
              f"down; the folder keeps the mail, and \"resume {folder}\" starts it again")
    elif args.command == "resume":
        state = resume_instance(os.path.abspath(args.dir))
        print_state(state, keys)
        print(f"resumed the test server of {state['dir']}: it answers on {state['address']} "
              f"and {state['address_nolegacy']} again", file=sys.stderr)
    elif args.command == "deliver":
        folder = instance_folder(args.dir)
        if args.file:
            with open(args.file, "rb") as f:
                message = f.read()
        else:
            message = sys.stdin.buffer.read()
        deliver(read_state(folder), args.user, message)
        print(f"delivered the mail ({len(message)} bytes) into the INBOX of {args.user}")
    elif args.command in ("stall", "unstall"):
        signal_instance(os.path.abspath(args.dir), signal.SIGSTOP if args.command == "stall" else signal.SIGCONT)
    elif args.command == "adduser":
        folder = os.path.abspath(args.dir)
        state = read_state(folder)
        if not state:
            fail(f"no instance in {folder}")
        if "." in args.user or not args.user.isprintable():
            fail("user names may not hold dots or control characters")
        set_password(folder, args.user, args.password)
        if not args.no_mailbox:
            create_mailbox(state, args.user)
    elif args.command == "run-demo":
        octets = args.address.split(".")
        octets[-1] = str(int(octets[-1]) + 1)
        folder = tempfile.mkdtemp(prefix="arvolin-cyrus-", dir=passable_temp_folder())
        ns = argparse.Namespace(dir=folder, address=args.address,
                                address_nolegacy=".".join(octets), owner=0,
                                imap_port=143, imaps_port=993)
        try:
            state = start_instance(ns)
        except SystemExit:
            # Nothing of a server that did not start stays behind.
            shutil.rmtree(folder, ignore_errors=True)
            raise
        password = secrets.token_urlsafe(9)
        set_password(folder, "demo", password)
        create_mailbox(state, "demo")
        # A colleague to share folders with, ready as the first account is.
        colleague_password = secrets.token_urlsafe(9)
        set_password(folder, COLLEAGUE, colleague_password)
        create_mailbox(state, COLLEAGUE)
        print_state(state, keys)
        print("user=demo")
        print(f"password={password}")
        print(f"colleague={COLLEAGUE}")
        print(f"colleague_password={colleague_password}")
        sys.stdout.flush()
        print(f"started the test server in {folder}: IMAP on {args.address} (ports 143 and 993), "
              f"and the same mailboxes without the legacy annotation commands on "
              f"{ns.address_nolegacy}; the accounts demo and {COLLEAGUE}",
              file=sys.stderr)


if __name__ == "__main__":
    main()
