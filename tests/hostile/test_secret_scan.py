"""No log line of tunnel-server or tunnel-client shows a secret.

The client runs with a basic-auth password full of shell and HTML
metacharacters and with its private key given as inline text. One session
goes through: a tunnel with traffic both ways, a route publication that the
Swarm manager stand-in refuses (its docker prints every argument it got on
standard error, the bcrypt value among them), the server killed and
restarted so the client reconnects and publishes again, the client stopped
(the route is removed); then a second server whose manager is unreachable.
Every line either program wrote is then searched for the password in raw,
JSON-escaped, URL-encoded, base64 and hex forms, for any bcrypt value, and
for every line of the key texts and the base64 of the key material.

Usage: /usr/bin/python3 test_secret_scan.py --server PATH --client PATH
"""

import base64
import json
import os
import secrets
import signal
import socket
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("interop", "server", "labels"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))

import interop_util as util  # noqa: E402
import labels_util  # noqa: E402
from server_util import EchoTarget, recv_exactly  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402

SERVER = None
CLIENT = None
DOMAIN = "secret-scan.example.org"
USER = "scan-user"


def password():
    # Under bcrypt's 72 bytes; every character a quoting bug would trip on.
    return "P@ss-%s-\"'`$(id)${HOME}<b>&amp;&&|;\\%%" % secrets.token_hex(6)


def password_forms(pw):
    """Encodings in which a log line might carry the password."""
    raw = pw.encode()
    forms = {
        "raw": pw,
        "json": json.dumps(pw)[1:-1],
        "json ascii-html": json.dumps(pw)[1:-1]
        .replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026"),
        "url": urllib.parse.quote(pw, safe=""),
        "url plus": urllib.parse.quote_plus(pw),
        "base64": base64.b64encode(raw).decode(),
        "base64url": base64.urlsafe_b64encode(raw).decode().rstrip("="),
        "base64 user:pass": base64.b64encode(("%s:%s" % (USER, pw)).encode()).decode(),
        "hex": raw.hex(),
        "shell-quoted": "'" + pw.replace("'", "'\\''") + "'",
        # A distinctive core that survives any escaping of the punctuation.
        "random part": pw.split("-")[1],
    }
    return forms


def key_forms(path):
    """Every line of a key file, and the base64/hex of its raw material."""
    text = util.read_text(path)
    forms = {"key line %d" % i: line for i, line in enumerate(text.splitlines()) if line.strip()}
    with open(path, "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=None)
    raw = key.private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()
    )
    forms["seed base64"] = base64.b64encode(raw).decode()
    forms["seed hex"] = raw.hex()
    forms["openssh body"] = "".join(text.splitlines()[1:-1])[:64]
    return forms


class SecretScanTest(unittest.TestCase):
    def setUp(self):
        for prog in (SERVER, CLIENT):
            util.require_program(self, prog)
        labels_util.require_sshd(self)
        self.dir = util.make_temp_dir(self)
        self.host_key, self.host_pub = util.keygen(self.dir, "host", "ed25519")
        self.client_key, self.client_pub = util.keygen(self.dir, "client", "ed25519")
        self.manager_key, self.manager_pub = util.keygen(self.dir, "manager_user", "ed25519")
        self.authorized = os.path.join(self.dir, "authorized_keys")
        util.write_text(self.authorized, util.read_text(self.client_pub))
        self.processes = []

    def start(self, argv, env):
        proc = util.Process(argv, env=env)
        self.processes.append(proc)
        self.addCleanup(self._stop, proc)
        return proc

    def _stop(self, proc):
        proc.stop(signal.SIGKILL)
        if util.VERBOSE:
            print("\n" + proc.describe(), file=sys.stderr)

    def start_server(self, ssh_port, pool_port, manager_host, known_hosts):
        env = {
            "PATH": "/usr/bin:/bin",
            "TZ": "UTC",
            "SSH_PORT": str(ssh_port),
            "SSH_HOST_KEY": self.host_key,
            "AUTHORIZED_KEYS": self.authorized,
            "PORT_RANGE_START": str(pool_port),
            "PORT_RANGE_END": str(pool_port),
            "TRAEFIK_SSH_HOST": manager_host,
            "TRAEFIK_SSH_USER": labels_util.current_user(),
            "TRAEFIK_SSH_KEY": self.manager_key,
            "TRAEFIK_SSH_KNOWN_HOSTS": known_hosts,
        }
        deadline = time.monotonic() + util.WAIT
        while True:
            proc = self.start([SERVER], env)
            if self.wait_msg(proc, "SSH server listening on ", must=False) is not None:
                return proc
            proc.stop(signal.SIGKILL)
            # The port of a server just killed may linger a moment.
            self.assertLess(time.monotonic(), deadline, "tunnel-server did not start\n" + proc.describe())
            time.sleep(0.2)

    def start_client(self, ssh_port, local_port, pw):
        known = os.path.join(self.dir, "known_hosts_%d" % ssh_port)
        util.write_text(known, "[127.0.0.1]:%d %s\n" % (ssh_port, util.public_key_text(self.host_pub)))
        env = {
            "PATH": "/usr/bin:/bin",
            "TZ": "UTC",
            "TUNNEL_SERVER": "127.0.0.1:%d" % ssh_port,
            "TUNNEL_DOMAIN": DOMAIN,
            "TUNNEL_KEY": util.read_text(self.client_key),
            "TUNNEL_KNOWN_HOSTS": known,
            "TUNNEL_PORT": str(local_port),
            "TUNNEL_AUTH_USER": USER,
            "TUNNEL_AUTH_PASS": pw,
        }
        return self.start([CLIENT], env)

    def wait_msg(self, proc, prefix, start=0, must=True, timeout=util.WAIT):
        def match(line):
            msg = labels_util.message_of(line) or ""
            return msg.startswith(prefix) or msg.startswith("WARN: " + prefix)

        line = proc.err.wait_for(match, timeout, start)
        if must:
            self.assertIsNotNone(line, "no %r\n%s" % (prefix, proc.describe()))
        return line

    def traffic(self, port):
        for size in (1, 70000):
            data = os.urandom(size)
            with socket.create_connection(("127.0.0.1", port), timeout=util.WAIT) as s:
                s.sendall(data)
                self.assertEqual(recv_exactly(s, len(data)), data)

    def wait_until(self, predicate, what):
        deadline = time.monotonic() + util.WAIT
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_no_secret_in_any_log_line(self):
        pw = password()
        echo = EchoTarget(self)
        manager = labels_util.SwarmManager(self, os.path.join(self.dir, "manager"), [self.manager_pub])
        ssh_port = util.free_port()
        pool_port = util.free_port()

        # 1. A tunnel whose route publication the manager refuses.
        server = self.start_server(ssh_port, pool_port, manager.address, manager.known_hosts)
        manager.fail_next()
        client = self.start_client(ssh_port, echo.port, pw)
        self.wait_msg(client, "Reverse tunnel established: ")
        self.wait_msg(server, "Allocated port ")
        self.traffic(pool_port)
        self.wait_msg(server, "failed to add Traefik labels for ")
        self.assertTrue(
            any("--label-add" in c for c in manager.calls()), "the refused update never reached the manager"
        )

        # 2. The server dies; the client reconnects and publishes again.
        mark = len(client.err.lines)
        server.stop(signal.SIGKILL)
        server = self.start_server(ssh_port, pool_port, manager.address, manager.known_hosts)
        self.wait_msg(client, "Reverse tunnel established: ", mark)
        self.wait_msg(server, "Traefik labels added for ")
        self.assertTrue(
            any(v.startswith(USER + ":$2") for v in manager.labels().values()),
            "the published route carries no basic-auth hash: %r" % manager.labels(),
        )
        self.traffic(pool_port)

        # 3. The client goes; the route is removed.
        client.stop(signal.SIGTERM)
        self.wait_msg(server, "Removed Swarm labels for tunnel: ")
        self.assertEqual(server.stop(signal.SIGTERM), 0, server.describe())

        # 4. A server whose manager cannot be reached.
        ssh_port2 = util.free_port()
        pool_port2 = util.free_port()
        server2 = self.start_server(ssh_port2, pool_port2, "127.0.0.1:1", manager.known_hosts)
        client2 = self.start_client(ssh_port2, echo.port, pw)
        self.wait_msg(client2, "Reverse tunnel established: ")
        self.traffic(pool_port2)
        self.wait_msg(server2, "failed to add Traefik labels for ")
        client2.stop(signal.SIGTERM)
        server2.stop(signal.SIGTERM)

        # The scan.
        forms = {"password " + k: v for k, v in password_forms(pw).items()}
        forms.update({"client key " + k: v for k, v in key_forms(self.client_key).items()})
        forms.update({"manager key " + k: v for k, v in key_forms(self.manager_key).items()})
        for marker in ("$2a$", "$2b$", "$2y$", "PRIVATE KEY"):
            forms["marker " + marker] = marker
        lines = []
        for proc in self.processes:
            for collector in (proc.out, proc.err):
                collector.join()
                lines += collector.lines
        self.assertGreater(len(lines), 20)
        hits = [
            "%s in: %s" % (name, line)
            for line in lines
            for name, form in forms.items()
            if form and form in line
        ]
        self.assertEqual(hits, [], "log lines show secrets")
        if util.VERBOSE:
            print("scanned %d lines for %d forms" % (len(lines), len(forms)), file=sys.stderr)


def main():
    util.run_suite(sys.modules[__name__], "server", "client")



if __name__ == "__main__":
    main()
