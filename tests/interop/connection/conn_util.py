"""Fixtures of the connection-layer interop suites, on top of the shared
interop_util: the command line of every driver, a TCP target that echoes,
hashes or produces data, deterministic bulk data, the OpenSSH client with
remote forwards, and the ssh_conn_server / ssh_conn_client tools.

Every wait is bounded; every process is started here and ended by its PID.
Run with Debian's /usr/bin/python3 (paramiko comes from python3-paramiko).
"""

import hashlib
import os
import random
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import interop_util as util  # noqa: E402

SERVER = None
CLIENT = None

MIB = 1 << 20
# TUNNEL_QUICK=1 (the sanitizer tree) moves 256 MiB per transfer instead of
# 1 GiB.
QUICK = os.environ.get("TUNNEL_QUICK", "") == "1"
BULK_BYTES = (256 if QUICK else 1024) * MIB
REKEY = "64M"
REKEY_BYTES = 64 * MIB

# Bound on one socket operation of a bulk transfer: a slow sanitizer build
# stalls longer than a login does, but nothing should stall for minutes.
BULK_WAIT = max(util.WAIT, 120.0)


def main():
    """Parses --server and --client, then runs the suite of __main__."""
    util.run_suite(sys.modules[__name__], "server", "client")



# --- deterministic bulk data ---------------------------------------------


class BulkData:
    """size bytes made of 1 MiB blocks: one random block from seed, each copy
    stamped with its index so no two blocks are equal (a relay that repeats
    or drops a block changes the hash)."""

    BLOCK = MIB

    def __init__(self, size, seed):
        self.size = size
        self.base = random.Random(seed).randbytes(self.BLOCK)

    def chunks(self):
        sent = 0
        index = 0
        while sent < self.size:
            n = min(self.BLOCK, self.size - sent)
            stamp = index.to_bytes(8, "big")
            yield (stamp + self.base[8:])[:n]
            sent += n
            index += 1

    def sha256(self):
        h = hashlib.sha256()
        for c in self.chunks():
            h.update(c)
        return h.hexdigest()


# --- the TCP target --------------------------------------------------------


class Target:
    """A loopback TCP server standing for the forwarded service. Each
    connection starts with one command line:
      echo\\n             everything after it is echoed until EOF
      sha256\\n           everything after it is hashed until EOF; the hex
                         digest and a newline go back, then the socket closes
      source SIZE SEED\\n BulkData(SIZE, SEED) goes back, then the socket
                         closes
    Connections are served by daemon threads with bounded socket waits."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.peers = []  # (ip, port) of each accepted connection
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(util.WAIT)
        self.sock.close()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.peers.append(peer)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(BULK_WAIT)
            header = b""
            while b"\n" not in header and len(header) < 256:
                data = conn.recv(256)
                if not data:
                    return
                header += data
            line, rest = header.split(b"\n", 1)
            words = line.decode().split()
            if words == ["echo"]:
                if rest:
                    conn.sendall(rest)
                while True:
                    data = conn.recv(MIB)
                    if not data:
                        break
                    conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
            elif words == ["sha256"]:
                h = hashlib.sha256(rest)
                buf = bytearray(MIB)
                view = memoryview(buf)
                while True:
                    n = conn.recv_into(buf)
                    if n == 0:
                        break
                    h.update(view[:n])
                conn.sendall(h.hexdigest().encode() + b"\n")
            elif len(words) == 3 and words[0] == "source":
                for c in BulkData(int(words[1]), int(words[2])).chunks():
                    conn.sendall(c)
            else:
                self.errors.append("bad command %r" % line)
        except OSError as e:
            self.errors.append("target: %s" % e)
        finally:
            conn.close()


def recv_all(sock, limit=1 << 16):
    """Everything sock sends until EOF (small answers only)."""
    out = b""
    while len(out) < limit:
        data = sock.recv(limit)
        if not data:
            break
        out += data
    return out


def echo_round_trip(port, payload):
    """Sends payload through the forward on port to the echo target; returns
    what comes back before EOF."""
    with socket.create_connection(("127.0.0.1", port), timeout=util.WAIT) as s:
        s.sendall(b"echo\n" + payload)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s, len(payload) + 1)


def upload(port, size, seed):
    """Sends BulkData(size, seed) to the hashing target through the forward
    on port; returns (digest the target reported, expected digest)."""
    data = BulkData(size, seed)
    h = hashlib.sha256()
    with socket.create_connection(("127.0.0.1", port), timeout=BULK_WAIT) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 * MIB)
        s.sendall(b"sha256\n")
        for c in data.chunks():
            s.sendall(c)
            h.update(c)
        s.shutdown(socket.SHUT_WR)
        reply = recv_all(s, 256).decode("ascii", "replace").strip()
    return reply, h.hexdigest()


def download(port, size, seed):
    """Reads BulkData(size, seed) from the producing target through the
    forward on port; returns (digest of what arrived, its length, expected
    digest)."""
    h = hashlib.sha256()
    got = 0
    with socket.create_connection(("127.0.0.1", port), timeout=BULK_WAIT) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MIB)
        s.sendall(b"source %d %d\n" % (size, seed))
        buf = bytearray(MIB)
        view = memoryview(buf)
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            h.update(view[:n])
            got += n
    return h.hexdigest(), got, BulkData(size, seed).sha256()


# --- the tools ---------------------------------------------------------------


class ConnServer(util.TestServer):
    """ssh_conn_server on a loopback port of its own choosing."""

    def forward_listen(self, start, bind=None, timeout=util.WAIT):
        """(FORWARD line, forward port) of the next forward from start on."""
        fwd = self.wait_line("FORWARD ", start, timeout=timeout)
        if fwd is None:
            return None, None
        line = self.wait_line("FORWARD-LISTEN ", start, timeout=timeout)
        if line is None:
            return fwd, None
        return fwd, int(line.split()[1])


class Keys:
    """A host key and a user key made with ssh-keygen, with the
    authorized_keys file listing the user key."""

    def __init__(self, directory):
        self.dir = directory
        self.host, self.host_pub = util.keygen(directory, "host_ed25519", "ed25519")
        self.user, self.user_pub = util.keygen(directory, "user_ed25519", "ed25519")
        self.authorized_keys = os.path.join(directory, "authorized_keys")
        util.write_text(self.authorized_keys, util.read_text(self.user_pub))

    def known_hosts(self, port, pub=None):
        path = os.path.join(self.dir, "known_hosts_%d" % port)
        util.write_text(path, util.known_hosts_line("[127.0.0.1]:%d" % port, [pub or self.host_pub]))
        return path


class ConnTestCase(unittest.TestCase):
    """Base of the suites: temp keys per class, the tools' processes per
    test, stopped by PID; the server must exit 0 on SIGTERM."""

    @classmethod
    def setUpClass(cls):
        cls.keys = Keys(util.make_temp_dir_for_class(cls))

    def setUp(self):
        util.require_program(self, SERVER)
        util.require_program(self, CLIENT)
        util.require_program(self, util.SSH_KEYGEN)
        self.dir = util.make_temp_dir(self)

    def start_target(self):
        target = Target()
        self.addCleanup(target.close)
        return target

    def start_server(self, extra=()):
        server = ConnServer(SERVER, [self.keys.host], self.keys.authorized_keys, extra=extra)
        self.addCleanup(self._stop_server, server)
        return server

    def _stop_server(self, server):
        status = server.stop()
        if util.VERBOSE:
            print("\n" + server.describe(), file=sys.stderr)
        self.assertEqual(status, 0, "ssh_conn_server did not exit cleanly\n" + server.describe())

    def start_client(self, port, args, known_hosts=None, key=None, user="tunnel"):
        argv = [
            CLIENT,
            "--addr",
            "127.0.0.1:%d" % port,
            "--user",
            user,
            "--key",
            key or self.keys.user,
            "--known-hosts",
            known_hosts or self.keys.known_hosts(port),
        ] + list(args)
        proc = util.Process(argv)
        self.addCleanup(proc.stop)
        return proc

    def start_ssh(self, port, forwards, options=()):
        """OpenSSH's ssh -N with the given -R forwards against our server."""
        util.require_program(self, util.SSH)
        argv = [
            util.SSH,
            "-v",
            "-N",
            "-F",
            "/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + self.keys.known_hosts(port),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "ExitOnForwardFailure=yes",
            "-o",
            "ConnectTimeout=%d" % int(util.WAIT),
            "-i",
            self.keys.user,
            "-p",
            str(port),
        ]
        for f in forwards:
            argv += ["-R", f]
        for opt in options:
            argv += ["-o", opt]
        argv.append("tunnel@127.0.0.1")
        proc = util.Process(argv)
        self.addCleanup(proc.stop)
        return proc


def fields(line):
    return util.parse_fields(line or "")
