"""Host certificates between the real tunnel-server and tunnel-client: the
server offers the certificate found beside its host key (HOST_KEY-cert.pub,
made with ssh-keygen -s CA -h), a client whose known_hosts holds only a
@cert-authority line gets its tunnel, also after the host key is rotated
under the same CA, and refuses a certificate for another host, an expired
one or one from another CA with a log line that says why. A certificate the
server cannot use leaves the plain key alone, and OpenSSH's ssh accepts the
server's certificate through its own @cert-authority check.
"""

import os
import re
import socket
import subprocess
import unittest

import client_util
from client_util import (
    WAIT,
    EchoTarget,
    Keys,
    RealServer,
    client_for,
    keygen,
    make_temp_dir,
    public_key_text,
    read_text,
    recv_exactly,
    require_program,
    write_text,
)

import interop_util as util
from test_openssh_client import SshClient

RETRY = re.compile(r"^Connection failed: (.*) \(retry in (\d+)s\)$")
VALID_NOW = "-5m:+1h"
SSH_KEYSCAN = "/usr/bin/ssh-keyscan"


def certify(host_key, ca, principals, validity=VALID_NOW, extra=()):
    """Signs host_key.pub with the CA key as a host certificate (written
    beside it as host_key-cert.pub); returns its path."""
    argv = [util.SSH_KEYGEN, "-q", "-s", ca, "-I", "tunnel-server", "-h", "-V", validity]
    if principals:
        argv += ["-n", principals]
    util.run_checked(argv + list(extra) + [host_key + ".pub"])
    return host_key + "-cert.pub"


def ca_known_hosts(directory, port, ca_pub, name):
    """A known_hosts file with only a @cert-authority line for the server."""
    path = os.path.join(directory, name)
    write_text(path, "@cert-authority [127.0.0.1]:%d %s\n" % (port, public_key_text(ca_pub)))
    return path


def keyscan(port, certificates):
    """The key types ssh-keyscan reads from the server (-c: certificates)."""
    argv = [SSH_KEYSCAN, "-T", str(int(WAIT)), "-p", str(port)]
    if certificates:
        argv.append("-c")
    done = subprocess.run(
        argv + ["127.0.0.1"], timeout=WAIT + 5, stdin=subprocess.DEVNULL, capture_output=True, text=True
    )
    return sorted(line.split()[1] for line in done.stdout.splitlines() if line and not line.startswith("#"))


class HostCertificateTest(unittest.TestCase):
    def setUp(self):
        require_program(self, util.SSH_KEYGEN)
        self.dir = make_temp_dir(self)
        self.ca, self.ca_pub = keygen(self.dir, "ca", "ed25519")
        self.other_ca, self.other_ca_pub = keygen(self.dir, "other_ca", "ed25519")

    def keys(self, name):
        directory = os.path.join(self.dir, name)
        os.mkdir(directory)
        return Keys(directory)

    def echo_through(self, server, mark):
        """Bytes sent to the port the server allocated (after log line
        mark) come back from the echo service behind the tunnel."""
        msg = server.proc.wait_log("Allocated port ", mark)
        self.assertIsNotNone(msg, server.proc.describe())
        port = int(msg.split()[2])
        data = os.urandom(4096)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(data)
            self.assertEqual(recv_exactly(s, len(data)), data)

    def test_ca_line_admits_the_server_and_its_rotated_key(self):
        keys = self.keys("server")
        cert = certify(keys.host_key, self.ca, "127.0.0.1")
        server = RealServer(self, keys)
        self.assertIsNotNone(server.proc.wait_log("Loaded host certificate %s" % cert), server.proc.describe())
        echo = EchoTarget(self)
        known_hosts = ca_known_hosts(self.dir, server.ssh_port, self.ca_pub, "kh_ca")
        client = client_for(self, keys, server.ssh_port, echo.port, known_hosts=known_hosts)
        # A client that lists the plain host key still connects: the
        # certified key is checked against the ordinary lines.
        plain_client = client_for(self, keys, server.ssh_port, echo.port)
        for c in (client, plain_client):
            self.assertIsNotNone(c.wait_log("Reverse tunnel established: "), c.describe())
        self.echo_through(server, 0)

        # Rotation: a new host key and a new certificate from the same CA;
        # the client's known_hosts stays as it is.
        server.kill()
        mark = len(client.lines())
        keys.host_key, keys.host_pub = keygen(keys.directory, "host_key_2", "ed25519")
        certify(keys.host_key, self.ca, "127.0.0.1")
        server.start()
        reconnected = client.wait_log("Reverse tunnel established: ", mark, timeout=WAIT + 20)
        self.assertIsNotNone(reconnected, client.describe() + "\n" + server.proc.describe())
        self.echo_through(server, 0)
        failures = [m for m in client.messages() if m.startswith("Connection failed: ")]
        self.assertFalse([m for m in failures if "knownhosts" in m], failures)

    def test_client_refuses_certificates_it_cannot_trust(self):
        rows = [
            ("other principal", dict(principals="tunnel.example.org"), "ca",
             'principal "127.0.0.1" not listed'),
            ("expired", dict(principals="127.0.0.1", validity="20200101:20200102"), "ca",
             "certificate has expired"),
            ("other CA in known_hosts", dict(principals="127.0.0.1"), "other_ca",
             "no @cert-authority line for [127.0.0.1]:%d lists its CA"),
        ]
        started = []
        for i, (case, cert_args, trusted, _) in enumerate(rows):
            keys = self.keys("refused_%d" % i)
            certify(keys.host_key, self.ca, **cert_args)
            server = RealServer(self, keys)
            ca_pub = self.ca_pub if trusted == "ca" else self.other_ca_pub
            known_hosts = ca_known_hosts(self.dir, server.ssh_port, ca_pub, "kh_refused_%d" % i)
            started.append((server, client_for(self, keys, server.ssh_port, 1, known_hosts=known_hosts)))
        for (case, _, _, reason), (server, client) in zip(rows, started):
            with self.subTest(case=case):
                if "%d" in reason:
                    reason = reason % server.ssh_port
                line = client.wait_log(lambda m: RETRY.match(m) is not None)
                self.assertIsNotNone(line, client.describe())
                self.assertEqual(
                    RETRY.match(line).group(1),
                    "SSH dial 127.0.0.1:%d: ssh: handshake failed: knownhosts: key is unknown; "
                    "host certificate refused: %s" % (server.ssh_port, reason),
                )
                self.assertNotIn("Connected to 127.0.0.1:%d" % server.ssh_port, client.messages())

    def test_unusable_certificate_leaves_the_plain_key(self):
        require_program(self, SSH_KEYSCAN)
        rows = [
            ("user certificate", "not a host certificate"),
            ("certificate of another key", "it does not certify the host key"),
            ("not a key", "ssh: "),
        ]
        for i, (case, reason) in enumerate(rows):
            with self.subTest(case=case):
                keys = self.keys("unusable_%d" % i)
                cert_path = keys.host_key + "-cert.pub"
                if case == "user certificate":
                    util.run_checked([util.SSH_KEYGEN, "-q", "-s", self.ca, "-I", "user", "-n", "127.0.0.1",
                                      keys.host_pub])
                elif case == "certificate of another key":
                    other = certify(keys.other_key, self.ca, "127.0.0.1")
                    write_text(cert_path, read_text(other))
                else:
                    write_text(cert_path, "ssh-ed25519-cert-v01@openssh.com AAAA\n")
                server = RealServer(self, keys)
                warning = "WARN: host certificate %s not used (plain host key only): %s" % (cert_path, reason)
                self.assertIsNotNone(server.proc.wait_log(warning), server.proc.describe())
                self.assertNotIn("Loaded host certificate %s" % cert_path, server.proc.messages())
                self.assertEqual(keyscan(server.ssh_port, certificates=True), [])
                self.assertEqual(keyscan(server.ssh_port, certificates=False), ["ssh-ed25519"])
                server.kill()

    def test_openssh_accepts_the_server_certificate(self):
        require_program(self, util.SSH)
        keys = self.keys("openssh")
        certify(keys.host_key, self.ca, "127.0.0.1")
        server = RealServer(self, keys)
        known_hosts = ca_known_hosts(self.dir, server.ssh_port, self.ca_pub, "kh_openssh")
        rows = [
            ("CA trusted", known_hosts, "Authenticated to 127.0.0.1"),
            ("other CA", ca_known_hosts(self.dir, server.ssh_port, self.other_ca_pub, "kh_openssh_other"),
             "Host key verification failed."),
        ]
        for case, kh, expected in rows:
            with self.subTest(case=case):
                ssh = SshClient(kh, keys.client_key, server.ssh_port)
                self.addCleanup(ssh.process.stop)
                self.assertIsNotNone(ssh.wait_log(expected), ssh.describe() + "\n" + server.proc.describe())
                if case == "CA trusted":
                    self.assertIsNotNone(ssh.wait_log("Server host certificate: ssh-ed25519-cert-v01@openssh.com"))
                    self.assertIsNotNone(ssh.wait_log("matches the ED25519-CERT host certificate"), ssh.describe())
                ssh.process.stop()


if __name__ == "__main__":
    client_util.main()
