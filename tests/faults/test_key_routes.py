"""Domains bound to keys, seen from the routes on the Swarm service, with the
real tunnel-server, the stand-in manager and real tunnel-clients run as
people run them:

- a client with another key cannot take over a domain that a
  permitlisten= line binds: the route keeps naming the owner's port, and
  the other client logs why its route is not published;
- the owner's client restarted (its old connection still up) replaces its
  own tunnel, and the route follows the new port;
- a client that logs in with a user certificate from a cert-authority
  line (the certificate beside its key) publishes its domain.

Usage: /usr/bin/python3 test_key_routes.py --server PATH --client PATH
"""

import os
import signal
import subprocess
import unittest

import faults_util as fu
from faults_util import cu, su, WAIT
import test_routes as tr

DOMAIN = "alice.example.org"


class KeyRoutesTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=4)
        self.keys = self.rig.keys
        self.echo = su.EchoTarget(self)

    def write_authorized(self, *lines):
        su.write_text(self.keys.authorized_keys, "".join(l + "\n" for l in lines))

    def route_port(self, domain):
        """The port domain's route names, or None."""
        labels = tr.labels_of(self.rig.manager.labels(), domain)
        for k, v in labels.items():
            if k.endswith(".loadbalancer.server.port"):
                return int(v)
        return None

    def wait_route(self, domain, port):
        ok = tr.wait_labels(self.rig.manager, lambda l: tr.route_problem(l, domain, port) is None)
        self.assertTrue(ok, "%s\n%s" % (tr.route_problem(self.rig.manager.labels(), domain, port),
                                        self.rig.server.describe()))

    def test_takeover_refused_and_reconnect_replaces(self):
        self.write_authorized(
            'permitlisten="%s:*" %s' % (DOMAIN, su.public_key_text(self.keys.client_pub)),
            su.public_key_text(self.keys.other_pub),
        )
        self.rig.start_server()
        start = self.rig.server.mark_log()
        owner = self.rig.start_client(DOMAIN, self.echo.port)
        port, _ = self.rig.wait_allocated(start)
        self.wait_route(DOMAIN, port)

        # Another key asks for the same domain: refused, the route stays.
        mark = self.rig.server.mark_log()
        intruder = self.rig.start_client(DOMAIN, self.echo.port, TUNNEL_KEY=self.keys.other_key)
        self.rig.wait_server(lambda m: "refused tcpip-forward of %s:0" % DOMAIN in m and
                             "is bound to other keys by permitlisten" in m, mark)
        # The intruder's client is told why, the owner's that its route is up.
        fu.wait_client(intruder, lambda m: m == "Route not published: the forward was refused: the domain %s is "
                                                "bound to other keys by permitlisten" % DOMAIN)
        intruder.stop()
        fu.wait_client(owner, lambda m: m == "Route published: https://%s/" % DOMAIN)
        self.assertEqual(self.route_port(DOMAIN), port)
        self.assertTrue(fu.wait_echo(port), self.rig.server.describe())

        # The owner's client is killed and started again; its old
        # connection is still up (the server has not noticed yet). The new
        # one replaces it and the route names the new port.
        owner.stop(signal.SIGKILL)
        mark = self.rig.server.mark_log()
        self.rig.start_client(DOMAIN, self.echo.port)
        new_port, _ = self.rig.wait_allocated(mark)
        self.assertNotEqual(new_port, port)
        self.wait_route(DOMAIN, new_port)
        self.assertTrue(fu.wait_echo(new_port), self.rig.server.describe())

    def test_client_with_user_certificate(self):
        ca, ca_pub = su.keygen(self.rig.dir, "team_ca", "ed25519")
        self.write_authorized('cert-authority,permitlisten="*.dev.example.org:*" ' + su.public_key_text(ca_pub))
        # The certificate lies beside the client's key, where the client
        # looks for it.
        subprocess.run([su.SSH_KEYGEN, "-q", "-s", ca, "-I", "carol", "-n", "tunnel", "-V", "-1m:+1h",
                        self.keys.client_pub], check=True, timeout=WAIT, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(self.keys.client_key + "-cert.pub"))
        self.rig.start_server()
        start = self.rig.server.mark_log()
        domain = "carol.dev.example.org"
        self.rig.start_client(domain, self.echo.port)
        port, _ = self.rig.wait_allocated(start)
        self.wait_route(domain, port)
        self.assertTrue(fu.wait_echo(port), self.rig.server.describe())


if __name__ == "__main__":
    fu.main()
