"""The real tunnel-server binary with its Swarm manager played by a private
sshd with a fake docker: the Swarm manager key and the service check at
start-up (verified, unknown service, unreachable manager, unusable key),
and a tunnel of an OpenSSH client whose route is published with the
allocated port and withdrawn, leaving no label, when the client goes.

Usage: /usr/bin/python3 test_tunnel_server.py --tool PATH --server PATH [unittest args]
"""

import os
import signal
import time
import unittest

import labels_util as lu
from labels_util import util

SERVICE = lu.SERVICE


class TunnelServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = util.make_temp_dir_for_class(cls)
        cls.manager_key, cls.manager_pub = util.keygen(cls.keys, "manager_user", "ed25519")
        cls.host_key, cls.host_pub = util.keygen(cls.keys, "tunnel_host", "ed25519")
        cls.client_key, cls.client_pub = util.keygen(cls.keys, "tunnel_client", "ed25519")

    def setUp(self):
        lu.require_sshd(self)
        util.require_program(self, lu.SERVER)
        util.require_program(self, util.SSH)
        self.dir = util.make_temp_dir(self)
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        util.write_text(self.authorized_keys, util.read_text(self.client_pub))

    def start_manager(self):
        self.manager = lu.SwarmManager(self, os.path.join(self.dir, "manager"), [self.manager_pub])
        return self.manager

    def start_server(self, **overrides):
        """tunnel-server with a fresh SSH port and a one-port pool; returns
        (process, ssh port, pool port)."""
        ssh_port = util.free_port()
        pool_port = util.free_port()
        env = {
            "PATH": "/usr/bin:/bin",
            "SSH_PORT": str(ssh_port),
            "SSH_HOST_KEY": self.host_key,
            "AUTHORIZED_KEYS": self.authorized_keys,
            "PORT_RANGE_START": str(pool_port),
            "PORT_RANGE_END": str(pool_port),
            "TRAEFIK_SSH_USER": lu.current_user(),
            "TRAEFIK_SSH_KEY": self.manager_key,
        }
        if hasattr(self, "manager"):
            env["TRAEFIK_SSH_HOST"] = self.manager.address
            env["TRAEFIK_SSH_KNOWN_HOSTS"] = self.manager.known_hosts
        env.update(overrides)
        proc = util.Process([lu.SERVER], env=env)
        self.addCleanup(self.stop_server, proc)
        return proc, ssh_port, pool_port

    def stop_server(self, proc):
        status = proc.stop(signal.SIGTERM)
        if util.VERBOSE:
            print("\n" + proc.describe())
        return status

    def wait_message(self, proc, predicate, start=0, timeout=util.WAIT):
        line = proc.err.wait_for(lambda l: predicate(lu.message_of(l) or ""), timeout, start)
        self.assertIsNotNone(line, "no such log line\n" + proc.describe())
        return lu.message_of(line)

    def messages(self, proc):
        return [lu.message_of(l) or l for l in proc.err.lines]

    def assert_startup(self, proc, ssh_port, check_line, host):
        listening = "SSH server listening on 0.0.0.0:%d" % ssh_port
        self.wait_message(proc, lambda m: m == listening)
        msgs = self.messages(proc)
        ready = "Label manager ready (host=%s, service=%s, ep=websecure, resolver=letsencryptresolver)" % (
            host,
            SERVICE,
        )
        self.assertIn("Loaded Swarm manager SSH key", msgs)
        self.assertIn(ready, msgs)
        check = [m for m in msgs if m.startswith("Verified Swarm service") or "could not verify service" in m]
        self.assertEqual(len(check), 1, msgs)
        self.assertTrue(check[0].startswith(check_line), check[0])
        # In start-up order: key, pool, service check, ready, listening.
        order = [
            msgs.index("Loaded Swarm manager SSH key"),
            next(i for i, m in enumerate(msgs) if m.startswith("Port pool: ")),
            msgs.index(check[0]),
            msgs.index(ready),
            msgs.index(listening),
        ]
        self.assertEqual(order, sorted(order), msgs)
        return check[0]

    def test_startup_verifies_service(self):
        manager = self.start_manager()
        proc, ssh_port, _ = self.start_server()
        self.assert_startup(proc, ssh_port, "Verified Swarm service: %s" % SERVICE, manager.address)
        # The check, then the read of the labels an earlier run may have
        # left (there are none: nothing to remove).
        self.assertEqual(manager.calls(), [["service", "inspect", "--format", "{{.Spec.Name}}", SERVICE],
                                           ["service", "inspect", "--format", "{{json .Spec.Labels}}", SERVICE]])
        self.assertEqual(self.stop_server(proc), 0)

    def test_startup_with_inline_key_text(self):
        manager = self.start_manager()
        proc, ssh_port, _ = self.start_server(TRAEFIK_SSH_KEY=util.read_text(self.manager_key))
        self.assert_startup(proc, ssh_port, "Verified Swarm service: %s" % SERVICE, manager.address)

    def test_startup_unknown_service(self):
        manager = self.start_manager()
        proc, ssh_port, _ = self.start_server(SWARM_SERVICE_NAME="no-such-service")
        listening = "SSH server listening on 0.0.0.0:%d" % ssh_port
        self.wait_message(proc, lambda m: m == listening)
        msgs = self.messages(proc)
        self.assertIn(
            "WARN: could not verify service no-such-service (may not exist yet): remote cmd failed: "
            "Process exited with status 1 (output: Error: no such service: no-such-service\\x0a)",
            msgs,
        )
        self.assertIn(
            "Label manager ready (host=%s, service=no-such-service, ep=websecure, "
            "resolver=letsencryptresolver)" % manager.address,
            msgs,
        )

    def test_startup_unreachable_manager(self):
        closed = util.free_port()
        known_hosts = os.path.join(self.dir, "known_hosts")
        util.write_text(known_hosts, "")
        host = "127.0.0.1:%d" % closed
        proc, ssh_port, _ = self.start_server(TRAEFIK_SSH_HOST=host, TRAEFIK_SSH_KNOWN_HOSTS=known_hosts)
        line = self.assert_startup(
            proc,
            ssh_port,
            "WARN: could not verify service %s (may not exist yet): SSH dial %s: " % (SERVICE, host),
            host,
        )
        self.assertIn("connection refused", line)

    def test_startup_unusable_key(self):
        garbage = os.path.join(self.dir, "garbage")
        util.write_text(garbage, "not a key\n")
        missing = os.path.join(self.dir, "missing")
        rows = [
            (missing, "Failed to load Traefik SSH key: read key file %s: open %s: no such file or directory"
             % (missing, missing)),
            (garbage, "Failed to load Traefik SSH key: parse private key: ssh: no key found"),
            ("-----BEGIN nothing", "Failed to load Traefik SSH key: parse private key: ssh: no key found"),
        ]
        for value, want in rows:
            with self.subTest(value=value):
                proc, _, _ = self.start_server(TRAEFIK_SSH_HOST="127.0.0.1:1", TRAEFIK_SSH_KEY=value)
                self.assertEqual(proc.wait(util.WAIT), 1, proc.describe())
                proc.stop()
                msgs = self.messages(proc)
                self.assertIn(want, msgs)
                self.assertNotIn("Loaded Swarm manager SSH key", msgs)
                self.assertFalse(any(m.startswith("Label manager ready") for m in msgs), msgs)

    def test_tunnel_route_published_and_withdrawn(self):
        manager = self.start_manager()
        proc, ssh_port, pool_port = self.start_server()
        self.wait_message(proc, lambda m: m == "SSH server listening on 0.0.0.0:%d" % ssh_port)
        known_hosts = os.path.join(self.dir, "tunnel_known_hosts")
        util.write_text(known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % ssh_port, [self.host_pub]))
        client = util.Process(
            [
                util.SSH, "-N", "-F", "/dev/null",
                "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=%s" % known_hosts,
                "-o", "IdentitiesOnly=yes",
                "-o", "ExitOnForwardFailure=yes",
                "-i", self.client_key,
                "-p", str(ssh_port),
                "-R", "app.example.org:0:127.0.0.1:9",
                "tunnel@127.0.0.1",
            ]
        )
        self.addCleanup(client.stop)
        key = "app-example-org"
        router = "tunnel-%s-router" % key
        service = "tunnel-%s-service" % key
        added = "Added Swarm labels: app.example.org -> %s:%d" % (SERVICE, pool_port)
        self.wait_message(proc, lambda m: m == added)
        adds = [c for c in manager.calls() if "--label-add" in c]
        self.assertEqual(len(adds), 1, manager.calls())
        want_labels = {
            "traefik.http.routers.%s.rule" % router: "Host(`app.example.org`)",
            "traefik.http.routers.%s.entrypoints" % router: "websecure",
            "traefik.http.routers.%s.tls" % router: "true",
            "traefik.http.routers.%s.tls.certresolver" % router: "letsencryptresolver",
            "traefik.http.routers.%s.service" % router: service,
            "traefik.http.services.%s.loadbalancer.server.port" % service: str(pool_port),
        }
        expect = ["service", "update"]
        for k, v in want_labels.items():
            expect += ["--label-add", "%s=%s" % (k, v)]
        self.assertEqual(adds[0], expect + [SERVICE])
        self.assertEqual(manager.labels(), want_labels)
        # The client announced the port it was given.
        self.assertIsNotNone(
            client.err.wait_for(lambda l: "Allocated port %d" % pool_port in l),
            client.describe(),
        )

        mark = proc.err.count()
        client.stop()
        self.wait_message(proc, lambda m: m == "Removed Swarm labels for tunnel: %s" % key, mark)
        removes = [c for c in manager.calls() if "--label-rm" in c]
        expect = ["service", "update"]
        for k in want_labels:
            expect += ["--label-rm", k]
        self.assertEqual(removes, [expect + [SERVICE]])
        deadline = time.monotonic() + util.WAIT
        while manager.labels() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(manager.labels(), {})
        self.assertEqual(self.stop_server(proc), 0)


if __name__ == "__main__":
    lu.main()
