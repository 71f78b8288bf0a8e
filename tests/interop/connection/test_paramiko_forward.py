"""ssh_conn_client --remote-forward against paramiko playing the server
(an independent implementation without strict key exchange, with only
aes*-ctr, hmac-sha2 and curve25519-sha256@libssh.org or NIST curves in
common): the "tcpip-forward" request carries the address and port exactly
as given, "forwarded-tcpip" opens that match no forward or carry a bad
origin or payload are refused with the exact reason codes and texts, other
channel types with reason 3, and a matching open is confirmed and carries
data to the target both ways.

Usage: /usr/bin/python3 test_paramiko_forward.py --server PATH --client PATH
"""

import logging
import socket
import threading

import paramiko
from paramiko.channel import Channel
from paramiko.common import (
    AUTH_FAILED,
    AUTH_SUCCESSFUL,
    MSG_CHANNEL_OPEN_FAILURE,
    MSG_GLOBAL_REQUEST,
    OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED,
    cMSG_CHANNEL_OPEN,
)
from paramiko.message import Message

import conn_util
from conn_util import util

# paramiko logs every refused open at ERROR level; the test checks them.
if not util.VERBOSE:
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)

# The port the paramiko server claims to have bound for a port-0 request.
BOUND_PORT = 10000


class ForwardServer(paramiko.ServerInterface):
    """Accepts the one user key and any "tcpip-forward" (reporting
    BOUND_PORT); refuses every channel the client opens."""

    def __init__(self, user_key_b64):
        self.user_key_b64 = user_key_b64
        self.forwards = []
        self.forward_seen = threading.Event()
        self.cancels = []

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return AUTH_SUCCESSFUL if key.get_base64() == self.user_key_b64 else AUTH_FAILED

    def check_port_forward_request(self, address, port):
        self.forwards.append((address, port))
        self.forward_seen.set()
        return BOUND_PORT

    def cancel_port_forward_request(self, address, port):
        self.cancels.append((address, port))

    def check_channel_request(self, kind, chanid):
        return OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class ServerTransport:
    """A paramiko server transport on one accepted socket, with hooks that
    keep what paramiko's own handlers drop: the raw data of global requests
    and the description of every channel-open failure."""

    def __init__(self, sock, host_key, iface, algorithms=None):
        self.global_requests = []  # raw bytes after the message number
        self.open_failures = {}  # chanid -> (reason, description)
        self.t = paramiko.Transport(sock)
        self.t.add_server_key(host_key)
        table = dict(paramiko.Transport._handler_table)
        original_global = table[MSG_GLOBAL_REQUEST]
        original_failure = table[MSG_CHANNEL_OPEN_FAILURE]

        def on_global(transport, m):
            pos = m.packet.tell()
            self.global_requests.append(m.asbytes()[pos:])
            m.packet.seek(pos)
            original_global(transport, m)

        def on_failure(transport, m):
            pos = m.packet.tell()
            chanid = m.get_int()
            reason = m.get_int()
            description = m.get_text()
            self.open_failures[chanid] = (reason, description)
            m.packet.seek(pos)
            original_failure(transport, m)

        table[MSG_GLOBAL_REQUEST] = on_global
        table[MSG_CHANNEL_OPEN_FAILURE] = on_failure
        # Dispatch looks the table up on the instance first.
        self.t._handler_table = table
        if algorithms:
            options = self.t.get_security_options()
            options.kex, options.ciphers, options.digests = algorithms
        self.t.start_server(server=iface)

    def open_raw(self, kind, payload):
        """Sends CHANNEL_OPEN with the given type-specific bytes, the way
        Transport.open_channel registers and waits for its channel; returns
        (channel or None, (reason, description) or None)."""
        t = self.t
        with t.lock:
            window = t._sanitize_window_size(None)
            max_packet = t._sanitize_packet_size(None)
            chanid = t._next_channel()
            m = Message()
            m.add_byte(cMSG_CHANNEL_OPEN)
            m.add_string(kind)
            m.add_int(chanid)
            m.add_int(window)
            m.add_int(max_packet)
            m.add_bytes(payload)
            chan = Channel(chanid)
            t._channels.put(chanid, chan)
            t.channel_events[chanid] = event = threading.Event()
            t.channels_seen[chanid] = True
            chan._set_transport(t)
            chan._set_window(window, max_packet)
        t._send_user_message(m)
        if not event.wait(util.WAIT):
            raise AssertionError("no answer to the %s open" % kind)
        return t._channels.get(chanid), self.open_failures.get(chanid)

    def close(self):
        self.t.close()


def forwarded_payload(addr, port, origin_addr, origin_port):
    m = Message()
    m.add_string(addr)
    m.add_int(port)
    m.add_string(origin_addr)
    m.add_int(origin_port)
    return m.asbytes()


def channel_round_trip(chan, payload):
    """Sends the echo command and payload on chan, half-closes it and
    returns what comes back before EOF."""
    chan.settimeout(util.WAIT)
    chan.sendall(b"echo\n" + payload)
    chan.shutdown_write()
    out = b""
    while True:
        data = chan.recv(1 << 16)
        if not data:
            break
        out += data
    return out


class ParamikoServerTest(conn_util.ConnTestCase):
    def setUp(self):
        super().setUp()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(util.WAIT)
        self.port = self.listener.getsockname()[1]

    def connect_client(self, forward, target_port, algorithms=None):
        """Starts ssh_conn_client against the paramiko server; returns
        (client process, server transport, server interface) once the
        forward is requested and the client reports its listener."""
        client = self.start_client(
            self.port,
            ["--remote-forward", forward, "--target", "127.0.0.1:%d" % target_port],
        )
        sock, _ = self.listener.accept()
        self.addCleanup(sock.close)
        iface = ForwardServer(util.public_key_text(self.keys.user_pub).split()[1])
        server = ServerTransport(
            sock, paramiko.Ed25519Key(filename=self.keys.host), iface, algorithms
        )
        self.addCleanup(server.close)
        self.assertTrue(iface.forward_seen.wait(util.WAIT), client.describe())
        listener = client.out.wait_for(lambda l: l.startswith("LISTENER "))
        self.assertEqual(listener, "LISTENER %s" % forward.replace(":0", ":%d" % BOUND_PORT), client.describe())
        return client, server, iface

    def test_remote_forward(self):
        target = self.start_target()
        client, server, iface = self.connect_client("example.com:0", target.port)

        self.assertEqual(iface.forwards, [("example.com", 0)])
        expected = Message()
        expected.add_string("tcpip-forward")
        expected.add_boolean(True)
        expected.add_string("example.com")
        expected.add_int(0)
        self.assertEqual(server.global_requests, [expected.asbytes()])

        good = ("example.com", BOUND_PORT)
        payload = forwarded_payload(*good, "127.0.0.1", 40000)
        rows = [
            # (name, channel type, type-specific data, reason, description
            #  or its prefix ending in ": ")
            ("address case differs", "forwarded-tcpip",
             forwarded_payload("Example.com", BOUND_PORT, "127.0.0.1", 40000),
             1, "no forward for address"),
            ("other port", "forwarded-tcpip",
             forwarded_payload("example.com", BOUND_PORT + 1, "127.0.0.1", 40000),
             1, "no forward for address"),
            ("requested port instead of bound one", "forwarded-tcpip",
             forwarded_payload("example.com", 0, "127.0.0.1", 40000),
             1, "no forward for address"),
            ("origin port 0", "forwarded-tcpip", forwarded_payload(*good, "127.0.0.1", 0),
             2, "ssh: port number out of range: 0"),
            ("origin port 65536", "forwarded-tcpip", forwarded_payload(*good, "127.0.0.1", 65536),
             2, "ssh: port number out of range: 65536"),
            ("origin host name", "forwarded-tcpip", forwarded_payload(*good, "host.example", 40000),
             2, 'ssh: cannot parse IP address "host.example"'),
            ("empty origin", "forwarded-tcpip", forwarded_payload(*good, "", 40000),
             2, 'ssh: cannot parse IP address ""'),
            ("truncated payload", "forwarded-tcpip", payload[:-2],
             2, "could not parse forwarded-tcpip payload: "),
            ("trailing byte", "forwarded-tcpip", payload + b"\x00",
             2, "could not parse forwarded-tcpip payload: "),
            ("empty payload", "forwarded-tcpip", b"",
             2, "could not parse forwarded-tcpip payload: "),
            ("x11", "x11", forwarded_payload("127.0.0.1", 6000, "", 0)[:-8],
             3, "unknown channel type: x11"),
            ("direct-tcpip", "direct-tcpip", payload, 3, "unknown channel type: direct-tcpip"),
            ("session", "session", b"", 3, "unknown channel type: session"),
        ]
        for name, kind, data, reason, text in rows:
            with self.subTest(row=name):
                chan, failure = server.open_raw(kind, data)
                self.assertIsNone(chan, "confirmed")
                self.assertIsNotNone(failure)
                self.assertEqual(failure[0], reason, failure)
                if text.endswith(": "):
                    self.assertTrue(failure[1].startswith(text), failure)
                    self.assertGreater(len(failure[1]), len(text), failure)
                else:
                    self.assertEqual(failure[1], text)
        self.assertEqual(target.peers, [], "a refused open reached the target")

        for origin in ("127.0.0.1", "::1"):
            with self.subTest(origin=origin):
                chan = server.t.open_channel("forwarded-tcpip", good, (origin, 40000), timeout=util.WAIT)
                data = ("hello from %s\n" % origin).encode() * 5000
                self.assertEqual(channel_round_trip(chan, data), data)
                chan.close()
        self.assertEqual(len(target.peers), 2)
        self.assertTrue(client.alive(), client.describe())

        # The server goes away: the listener's queue ends and the tool exits.
        server.close()
        ended = client.out.wait_for(lambda l: l.startswith("ACCEPT-ENDED: "))
        self.assertEqual(ended, "ACCEPT-ENDED: EOF", client.describe())
        self.assertEqual(client.wait(), 0, client.describe())

    def test_algorithms(self):
        # Each of paramiko's key exchanges, CTR ciphers and MACs that the
        # library also implements, one login and one forwarded channel each.
        rows = [
            ("curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256"),
            ("ecdh-sha2-nistp256", "aes256-ctr", "hmac-sha2-512"),
            ("ecdh-sha2-nistp384", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
            ("ecdh-sha2-nistp521", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"),
        ]
        target = self.start_target()
        for kex, cipher, mac in rows:
            with self.subTest(kex=kex, cipher=cipher, mac=mac):
                client, server, _ = self.connect_client(
                    "example.com:0", target.port, ((kex,), (cipher,), (mac,))
                )
                self.assertEqual(server.t.local_cipher, cipher)
                self.assertEqual(server.t.remote_mac, mac)
                chan = server.t.open_channel(
                    "forwarded-tcpip", ("example.com", BOUND_PORT), ("127.0.0.1", 40000),
                    timeout=util.WAIT,
                )
                data = b"%s %s %s\n" % (kex.encode(), cipher.encode(), mac.encode())
                self.assertEqual(channel_round_trip(chan, data), data)
                server.close()
                self.assertEqual(client.wait(), 0, client.describe())

    def test_refused_forward(self):
        target = self.start_target()
        client = self.start_client(
            self.port, ["--remote-forward", "example.com:0", "--target", "127.0.0.1:%d" % target.port]
        )
        sock, _ = self.listener.accept()
        self.addCleanup(sock.close)
        iface = ForwardServer(util.public_key_text(self.keys.user_pub).split()[1])
        iface.check_port_forward_request = lambda address, port: False
        server = ServerTransport(sock, paramiko.Ed25519Key(filename=self.keys.host), iface)
        self.addCleanup(server.close)
        self.assertEqual(client.wait(), 1, client.describe())
        client.out.join()
        self.assertIn("ERROR: ssh: tcpip-forward request denied by peer", client.out.lines, client.describe())


if __name__ == "__main__":
    conn_util.main()
