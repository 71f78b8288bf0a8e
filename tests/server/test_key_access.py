"""What each key of the authorized-keys file may do, with paramiko clients
against the server's front end (the harness with its recording route
publisher):

- from= (two loopback source addresses), expiry-time=, restrict,
  no-port-forwarding and port-forwarding as sshd reads them, the refusal
  logged once with the key's fingerprint and the option;
- permitlisten= binds domains to keys: the forward's bind host and the
  metadata's domain are both checked, another key cannot take the domain
  over, a reconnect with the permitted key replaces the old tunnel;
- the per-key cap on live tunnels (one per permitlisten= entry, or the
  server's setting);
- user certificates signed with ssh-keygen -s for a cert-authority line:
  principals, validity, source-address, permit-port-forwarding;
- the file read again when it changes, without touching connections that
  are up, and the last good keys kept when it goes away;
- lines with unknown or malformed options skipped, the others loaded.

Usage: /usr/bin/python3 test_key_access.py --harness PATH --server PATH
"""

import os
import signal
import subprocess
import time
import unittest

import server_util as su
from interop_util import fingerprint

POOL = 6


def cert_for(directory, ca_key, pub_path, name, principals="tunnel", validity="-5m:+5m", options=()):
    """Signs pub_path with ca_key (ssh-keygen -s) into NAME-cert.pub beside
    a copy of the key; returns the certificate's path."""
    argv = [su.SSH_KEYGEN, "-q", "-s", ca_key, "-I", name, "-V", validity]
    if principals is not None:
        argv += ["-n", principals]
    for o in options:
        argv += ["-O", o]
    target = os.path.join(directory, name + ".pub")
    with open(pub_path, encoding="ascii") as f:
        su.write_text(target, f.read())
    subprocess.run(argv + [target], check=True, timeout=su.WAIT, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(directory, name + "-cert.pub")


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = su.make_temp_dir(self)
        self.keys = su.Keys(self.dir)
        self.other_key, self.other_pub = su.keygen(self.dir, "other_key", "ed25519")
        self.pool_start = su.free_port_range(POOL)

    def serve(self, lines, extra=(), env=None):
        su.write_text(self.keys.authorized_keys, "".join(l + "\n" for l in lines))
        self.srv = su.start_harness(self, self.keys, self.pool_start, self.pool_start + POOL - 1, extra=extra,
                                    env=env)
        return self.srv

    def line(self, options, pub=None):
        text = su.public_key_text(pub or self.keys.client_pub)
        return (options + " " + text) if options else text

    def connect(self, key=None, source=None):
        """A paramiko client; None when authentication fails."""
        key = key or self.keys.client_key
        paramiko = su.paramiko_module()
        try:
            c = su.TunnelClient(self.srv.ssh_port, key, source=source)
        except paramiko.AuthenticationException:
            return None
        self.addCleanup(c.close)
        return c

    def wait_message(self, text, start=0):
        return self.srv.wait_log(lambda m: text in m, start)

    def send_metadata(self, client, doc):
        """Sends doc on a metadata channel of client and waits until the
        server has taken it in (its log line), so that the next request
        finds it in place."""
        mark = self.srv.mark_log()
        client.send_metadata(doc)
        self.assertIsNotNone(self.wait_message("Tunnel metadata received: domain=", mark),
                             "the metadata was not taken in\n" + self.srv.describe())

    def routes(self):
        """(free ports, tunnel keys) of the harness, metadata records left out."""
        free, keys = self.srv.status()
        return free, {k for k in keys if not k.endswith("-meta")}

    def published(self, start):
        return [l for l in self.srv.settled_out_lines(start) if l.startswith("ADD ")]


_orig_load = su._load_key


def _load_with_cert(path):
    key = _orig_load(path)
    cert = getattr(_load_with_cert, "cert", None)
    if cert:
        key.load_certificate(cert)
    return key


class OptionsTest(Case):
    def test_login_and_forward_by_options(self):
        """Each row: the options of the only line, the source address, and
        whether login and then a forward succeed."""
        rows = [
            ("", "127.0.0.1", True, True),
            ('from="127.0.0.2"', "127.0.0.1", False, None),
            ('from="127.0.0.2"', "127.0.0.2", True, True),
            ('from="127.0.0.0/8,!127.0.0.3"', "127.0.0.3", False, None),
            ('from="127.0.0.*"', "127.0.0.1", True, True),
            ('from="10.9.9.9",restrict,no-port-forwarding,permitlisten="none"', "127.0.0.1", False, None),
            ('expiry-time="20200101"', "127.0.0.1", False, None),
            ('expiry-time="299912312359Z"', "127.0.0.1", True, True),
            ("restrict", "127.0.0.1", True, False),
            ("no-port-forwarding", "127.0.0.1", True, False),
            ("restrict,port-forwarding", "127.0.0.1", True, True),
            ("port-forwarding,restrict", "127.0.0.1", True, False),
            ('no-pty,no-agent-forwarding,no-X11-forwarding,no-user-rc,environment="A=b",tunnel="1"',
             "127.0.0.1", True, True),
        ]
        fp = fingerprint(self.keys.client_pub)
        for options, source, login, forward in rows:
            with self.subTest(options=options, source=source):
                self.serve([self.line(options)])
                start = self.srv.mark_log()
                c = self.connect(source=source)
                self.assertEqual(c is not None, login, self.srv.describe())
                if not login:
                    msg = self.wait_message("refused %s from %s" % (fp, source), start)
                    self.assertIsNotNone(msg, self.srv.describe())
                    self.assertIn("authorized_keys line 1", msg)
                    continue
                got = c.forward("app.example.org")
                self.assertEqual(bool(got), forward, self.srv.describe())
                if not forward:
                    msg = self.wait_message("refused tcpip-forward of app.example.org:0 for %s" % fp, start)
                    self.assertIsNotNone(msg, self.srv.describe())
                    self.assertIn("port forwarding is disabled", msg)
                c.close()
                self.srv.stop()

    def test_local_expiry_time_takes_the_offset_of_its_date(self):
        """An expiry-time without "Z" is local time with the offset in force
        at that time, not the one in force when the file is read. The
        server's zone here jumps ten hours ahead a few seconds from now (a
        daylight-saving rule of today's date: UTC to ten hours east before
        noon, ten hours west to UTC after, so that the local date stays);
        the key expires just after the change. Read with the offset before
        the change it would stay valid for ten hours more. No clock of the
        rule goes back later that day: the local expiry time must occur
        once, or mktime may take its other occurrence."""
        now = int(time.time())
        # Room for a slow start (a loaded machine, the sanitizers).
        change, expiry = now + 10, now + 14
        if time.gmtime(now).tm_yday != time.gmtime(expiry + 5).tm_yday:
            self.skipTest("too close to midnight UTC")
        day = time.gmtime(now).tm_yday - 1

        def clock(t):
            t %= 86400
            return "%d/%d:%02d:%02d" % (day, t // 3600, t // 60 % 60, t % 60)

        # POSIX offsets count west of UTC; a rule's times are local ones.
        if time.gmtime(now).tm_hour < 12:
            # Ten hours east as standard time and UTC as the summer time
            # that ends at the change.
            zone = "BBB-10AAA0,%d/0,%s" % (day, clock(change))
            local = time.gmtime(expiry + 10 * 3600)
        else:
            zone = "AAA0BBB+10,%d/0,%s" % (day, clock(change - 10 * 3600))
            local = time.gmtime(expiry)
        env = dict(os.environ, TZ=zone)
        self.serve([self.line('expiry-time="%s"' % time.strftime("%Y%m%d%H%M%S", local))], env=env)
        # Read (and logged in) before the change.
        self.assertIsNotNone(self.connect(), self.srv.describe())
        self.assertLess(time.time(), change, "the harness took too long to start")
        time.sleep(max(0.0, expiry + 1.5 - time.time()))
        start = self.srv.mark_log()
        self.assertIsNone(self.connect(), self.srv.describe())
        msg = self.wait_message("refused %s from 127.0.0.1" % fingerprint(self.keys.client_pub), start)
        self.assertIsNotNone(msg, self.srv.describe())
        self.assertIn("expiry-time has passed", msg)

    def test_bad_lines_are_skipped_and_noted(self):
        """Unknown and malformed options skip their line with its number;
        the other lines load; command= and permitopen= are noted once."""
        other = su.public_key_text(self.other_pub)
        self.serve([
            "# a comment",
            "frobnicate " + other,
            'from="10.0.0.0/33" ' + other,
            'command="/bin/false" ' + self.line(""),
            'permitopen="127.0.0.1:80" ' + other,
        ])
        messages = self.srv.messages()
        self.assertTrue(any("skipping bad authorized key: line 2:" in m and "frobnicate" in m for m in messages), messages)
        self.assertTrue(any("skipping bad authorized key: line 3:" in m and "from" in m for m in messages), messages)
        self.assertIn("Loaded 2 authorized key(s)", messages)
        self.assertEqual(len([m for m in messages if "command= has no effect" in m]), 1, messages)
        self.assertEqual(len([m for m in messages if "permitopen= has no effect" in m]), 1, messages)
        c = self.connect()
        self.assertIsNotNone(c)
        self.assertTrue(c.forward("app.example.org"))


class PermitListenTest(Case):
    def test_bind_host_and_metadata_domain(self):
        """Alice's key may publish app.alice.example.org,
        *.dev.alice.example.org and spare.alice.example.org; Bob's key has
        no options."""
        self.serve([
            self.line('permitlisten="app.alice.example.org:*",permitlisten="*.dev.alice.example.org:*",'
                      'permitlisten="spare.alice.example.org:*"'),
            self.line("", self.other_pub),
        ])
        alice = self.connect()
        start = self.srv.mark_out()
        log = self.srv.mark_log()
        self.assertFalse(alice.forward("bob.example.org"))
        self.assertIsNotNone(self.wait_message("permitlisten does not permit bob.example.org:0", log))
        self.assertTrue(alice.forward("App.Alice.example.org"))
        self.assertTrue(alice.forward("x.dev.alice.example.org"))
        self.srv.wait_status(POOL - 2, {"app-alice-example-org", "x-dev-alice-example-org"})
        self.assertEqual(len(self.published(start)), 2)

        # The route is what the metadata names: it must be the bind host
        # the key was permitted.
        sneaky = self.connect()
        log = self.srv.mark_log()
        self.send_metadata(sneaky, '{"domain": "bob.example.org"}')
        self.assertTrue(sneaky.forward("spare.alice.example.org"))
        self.assertIsNotNone(self.wait_message("the metadata domain differs from the forward's bind host", log))
        _, keys = self.srv.status()
        self.assertNotIn("bob-example-org", keys)
        sneaky.close()

        # Bob cannot take Alice's domain, neither as bind host nor in his
        # metadata; a domain no key is bound to is his to publish.
        bob = self.connect(self.other_key)
        log = self.srv.mark_log()
        self.assertFalse(bob.forward("app.alice.example.org"))
        self.assertIsNotNone(self.wait_message("is bound to other keys by permitlisten", log))
        # Nor a domain that would take the same tunnel key (and with it the
        # route of Alice's domain).
        self.assertFalse(bob.forward("app-alice.example.org"))
        bob2 = self.connect(self.other_key)
        self.send_metadata(bob2, '{"domain": "z.dev.alice.example.org"}')
        self.assertTrue(bob2.forward("bob.example.org"))
        self.assertIsNotNone(self.wait_message("the domain is bound to other keys by permitlisten", log))
        self.assertTrue(bob.forward("bob.example.org"))
        want = (POOL - 4, {"app-alice-example-org", "x-dev-alice-example-org", "bob-example-org"})
        self.assertTrue(su.wait_until(lambda: self.routes() == want), self.srv.describe())

    def test_bound_domain_with_trailing_dots(self):
        """Traefik's Host() matches a name with a trailing dot as the name
        without it, and the longer rule wins: Bob's key may not publish
        Alice's domain spelt with trailing dots, neither as bind host nor
        in his metadata."""
        self.serve([
            self.line('permitlisten="app.alice.example.org:*"'),
            self.line("", self.other_pub),
        ])
        bob = self.connect(self.other_key)
        for domain in ["app.alice.example.org.", "App.Alice.Example.org..", "app-alice.example.org."]:
            with self.subTest(domain=domain):
                log = self.srv.mark_log()
                self.assertFalse(bob.forward(domain))
                self.assertIsNotNone(self.wait_message("is bound to other keys by permitlisten", log))
                by_metadata = self.connect(self.other_key)
                self.send_metadata(by_metadata, '{"domain": "%s"}' % domain)
                log = self.srv.mark_log()
                self.assertTrue(by_metadata.forward("bob.example.org"))
                self.assertIsNotNone(self.wait_message("the domain is bound to other keys by permitlisten", log))
                by_metadata.close()
        self.assertTrue(su.wait_until(lambda: self.routes() == (POOL, set())), self.srv.describe())

    def test_cap_is_the_number_of_entries_and_a_reconnect_replaces(self):
        """One permitlisten= entry: one live tunnel; a reconnect for the
        domain it holds replaces the old tunnel rather than counting."""
        self.serve([self.line('permitlisten="*.example.org:*"')])
        first = self.connect()
        port = first.forward("x.example.org")
        self.assertTrue(port)
        self.srv.wait_status(POOL - 1, {"x-example-org"})
        log = self.srv.mark_log()
        self.assertFalse(first.forward("y.example.org"))
        self.assertIsNotNone(self.wait_message("the key already holds 1 live tunnel(s)", log))
        again = self.connect()
        port2 = again.forward("x.example.org")
        self.assertTrue(port2, self.srv.describe())
        self.assertNotEqual(port, port2)
        # The old tunnel gives way once the new route is there; the key then
        # holds the new one only.
        self.assertTrue(su.wait_until(lambda: su.port_free(port), su.WAIT), self.srv.describe())
        self.assertFalse(again.forward("y.example.org"))
        first.close()
        self.srv.wait_status(POOL - 1, {"x-example-org"})
        self.assertFalse(again.forward("y.example.org"))


class CapTest(Case):
    def test_setting_caps_keys_without_permitlisten(self):
        self.serve([self.line(""), self.line("", self.other_pub)], extra=["--max-tunnels-per-key", "2"])
        a = self.connect()
        b = self.connect()
        self.assertTrue(a.forward("one.example.org"))
        self.assertTrue(b.forward("two.example.org"))
        log = self.srv.mark_log()
        self.assertFalse(b.forward("three.example.org"))
        self.assertIsNotNone(self.wait_message("the key already holds 2 live tunnel(s)", log))
        # Another key has a cap of its own.
        other = self.connect(self.other_key)
        self.assertTrue(other.forward("four.example.org"))
        # A tunnel that ends frees its place.
        a.close()
        self.srv.wait_status(POOL - 2, {"two-example-org", "four-example-org"})
        self.assertTrue(b.forward("three.example.org"))


    def test_a_domain_of_the_same_tunnel_key_is_no_replacement(self):
        """A key at its cap of one holds a.b.example.org. A domain that
        shares its tunnel key from another connection (a-b.example.org,
        a:b.example.org) does not replace it (the route stays with the
        first): the key is given no second live tunnel for it."""
        cases = [
            # (line options, server setting, how the domain is sent)
            ('permitlisten="*.example.org:*"', [], "bind"),
            ("", ["--max-tunnels-per-key", "1"], "metadata"),
        ]
        for options, extra, how in cases:
            with self.subTest(options=options or extra):
                self.serve([self.line(options)], extra=extra)

                def forward(domain):
                    c = self.connect()
                    if how == "metadata":
                        self.send_metadata(c, '{"domain": "%s"}' % domain)
                    return c, c.forward(domain if how == "bind" else "any.example.org")

                _, port = forward("a.b.example.org")
                self.assertTrue(port)
                self.srv.wait_status(POOL - 1, {"a-b-example-org"})
                log = self.srv.mark_log()
                for domain in ["a-b.example.org", "a:b.example.org", "a-b.example.org"]:
                    forward(domain)
                # Only the first tunnel holds a port; the route names it.
                want = (POOL - 1, {"a-b-example-org"})
                self.assertTrue(su.wait_until(lambda: self.routes() == want), "%s\n%s" % (self.routes(),
                                                                                         self.srv.describe()))
                self.assertIsNotNone(self.wait_message("it replaces no tunnel of the key, which already holds 1", log))
                self.assertFalse(su.port_free(port))
                # The same domain from another connection still replaces it.
                _, again = forward("a.b.example.org")
                self.assertTrue(again)
                self.assertTrue(su.wait_until(lambda: su.port_free(port)), self.srv.describe())
                self.assertTrue(su.wait_until(lambda: self.routes() == want), self.srv.describe())
                self.srv.stop()

class CertificateTest(Case):
    def setUp(self):
        super().setUp()
        self.ca, self.ca_pub = su.keygen(self.dir, "ca", "ed25519")
        self.other_ca, _ = su.keygen(self.dir, "other_ca", "ed25519")

    def connect_cert(self, cert, source=None):
        paramiko = su.paramiko_module()
        _load_with_cert.cert = cert
        su._load_key = _load_with_cert
        try:
            c = su.TunnelClient(self.srv.ssh_port, self.keys.client_key, source=source)
        except paramiko.AuthenticationException:
            return None
        finally:
            su._load_key = _orig_load
            _load_with_cert.cert = None
        self.addCleanup(c.close)
        return c

    def test_certificates(self):
        """Each row: the CA line's options, how the certificate is made, the
        source address, and whether login and a forward succeed."""
        rows = [
            ("cert-authority", {}, "127.0.0.1", True, True),
            ("cert-authority", {"principals": "bob"}, "127.0.0.1", False, None),
            ("cert-authority", {"principals": None}, "127.0.0.1", True, True),
            ('cert-authority,principals="alice,carol"', {"principals": "carol"}, "127.0.0.1", True, True),
            ('cert-authority,principals="alice"', {"principals": "tunnel"}, "127.0.0.1", False, None),
            ("cert-authority", {"validity": "20200101:20200102"}, "127.0.0.1", False, None),
            ("cert-authority", {"validity": "+1d:+2d"}, "127.0.0.1", False, None),
            ("cert-authority", {"ca": "other"}, "127.0.0.1", False, None),
            ("cert-authority", {"options": ["source-address=127.0.0.2/32"]}, "127.0.0.1", False, None),
            ("cert-authority", {"options": ["source-address=127.0.0.2/32"]}, "127.0.0.2", True, True),
            ("cert-authority", {"options": ["no-port-forwarding"]}, "127.0.0.1", True, False),
            ("cert-authority,restrict", {}, "127.0.0.1", True, False),
            ('cert-authority,from="127.0.0.2"', {}, "127.0.0.1", False, None),
            # Only the CA's line admits a certificate: the plain key's line
            # does not.
            ("plain", {}, "127.0.0.1", False, None),
        ]
        for n, (options, how, source, login, forward) in enumerate(rows):
            with self.subTest(options=options, how=how, source=source):
                if options == "plain":
                    line = self.line("")
                else:
                    line = self.line(options, self.ca_pub)
                self.serve([line])
                ca = self.other_ca if how.get("ca") == "other" else self.ca
                cert = cert_for(self.dir, ca, self.keys.client_pub, "cert%d" % n,
                                principals=how.get("principals", "tunnel"),
                                validity=how.get("validity", "-5m:+5m"), options=how.get("options", ()))
                c = self.connect_cert(cert, source=source)
                self.assertEqual(c is not None, login, self.srv.describe())
                if login:
                    self.assertEqual(bool(c.forward("app.example.org")), forward, self.srv.describe())
                    c.close()
                self.srv.stop()


class OpenSSHClientTest(Case):
    """OpenSSH's ssh, as a person would run it, with a certificate from the
    CA line: the permitted domain is forwarded, another is refused."""

    def test_certificate_and_permitlisten_with_ssh(self):
        su.require_program(self, su.SSH)
        ca, ca_pub = su.keygen(self.dir, "ca", "ed25519")
        self.serve([self.line('cert-authority,permitlisten="*.dev.example.org:*"', ca_pub)])
        cert = cert_for(self.dir, ca, self.keys.client_pub, "carol", validity="-1m:+1h",
                        options=("clear", "permit-port-forwarding"))
        rows = [("carol.dev.example.org", True), ("carol.example.org", False)]
        for domain, allowed in rows:
            with self.subTest(domain=domain):
                argv = [
                    su.SSH, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                    "-o", "StrictHostKeyChecking=yes",
                    "-o", "UserKnownHostsFile=" + self.keys.known_hosts(self.srv.ssh_port),
                    "-o", "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=%d" % int(su.WAIT),
                    "-i", self.keys.client_key, "-o", "CertificateFile=" + cert,
                    "-p", str(self.srv.ssh_port), "-N", "-R", "%s:0:127.0.0.1:9" % domain, "tunnel@127.0.0.1",
                ]
                proc = su.Process(argv)
                self.addCleanup(proc.stop, signal.SIGKILL)
                if allowed:
                    line = proc.err.wait_for(lambda l: l.startswith("Allocated port "))
                    self.assertIsNotNone(line, proc.describe() + "\n" + self.srv.describe())
                else:
                    self.assertEqual(proc.wait(), 255, proc.describe())
                    self.assertIn("remote port forwarding failed", proc.describe())
                proc.stop(signal.SIGKILL)


class ReloadTest(Case):
    def test_keys_added_and_removed_while_a_tunnel_stays_up(self):
        self.serve([self.line("")])
        alice = self.connect()
        self.assertTrue(alice.forward("alice.example.org"))
        self.assertIsNone(self.connect(self.other_key))

        # Bob is added: he can log in at once, no restart.
        log = self.srv.mark_log()
        su.write_text(self.keys.authorized_keys, self.line("") + "\n" + self.line("", self.other_pub) + "\n")
        bob = self.connect(self.other_key)
        self.assertIsNotNone(bob, self.srv.describe())
        self.assertIsNotNone(self.srv.wait_log("Loaded 2 authorized key(s)", log))
        self.assertTrue(bob.forward("bob.example.org"))

        # Alice is removed: her next login fails, her tunnel stays up.
        su.write_text(self.keys.authorized_keys, self.line("", self.other_pub) + "\n")
        self.assertIsNone(self.connect())
        free, keys = self.srv.wait_status(POOL - 2, {"alice-example-org", "bob-example-org"})
        self.assertIn("alice-example-org", keys)
        self.assertTrue(alice.transport.is_active())

        # The file goes away: the last keys read stay, with a warning.
        log = self.srv.mark_log()
        os.unlink(self.keys.authorized_keys)
        self.assertIsNotNone(self.connect(self.other_key))
        self.assertIsNotNone(self.wait_message("keeping the 1 key(s) loaded before", log))
        self.assertIsNone(self.connect())


    def test_a_file_that_is_not_regular_keeps_the_keys(self):
        """The file replaced by a FIFO (which would block the reader until
        someone writes), a directory, or a file of more than 64 MiB (which
        would be parsed whole while logins wait): the keys read before
        stay, with a WARN, and logins go on; a regular file again is
        read."""
        ak = self.keys.authorized_keys
        self.serve([self.line("")])
        self.assertIsNotNone(self.connect())

        def release_fifo():
            # Lets a reader blocked in open() go on.
            try:
                os.close(os.open(ak, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

        def oversized(path):
            # The other key's line, then comments past the limit.
            with open(path, "w", encoding="ascii") as f:
                f.write(self.line("", self.other_pub) + "\n")
                comments = ("#" + "x" * 1022 + "\n") * 1024
                for _ in range(65):
                    f.write(comments)

        rows = [("fifo", os.mkfifo, os.unlink), ("directory", os.mkdir, os.rmdir), ("oversized", oversized, os.unlink)]
        for kind, make, remove in rows:
            with self.subTest(kind=kind):
                log = self.srv.mark_log()
                os.unlink(ak)
                make(ak)
                if kind == "fifo":
                    self.addCleanup(release_fifo)
                self.assertIsNotNone(self.connect(), self.srv.describe())
                msg = self.wait_message("keeping the 1 key(s) loaded before", log)
                self.assertIsNotNone(msg, self.srv.describe())
                self.assertIsNone(self.connect(self.other_key))
                remove(ak)
                su.write_text(ak, self.line("") + "\n")
                # Read again: the next failure warns anew.
                self.assertIsNotNone(self.connect())
        log = self.srv.mark_log()
        su.write_text(ak, self.line("", self.other_pub) + "\n")
        self.assertIsNotNone(self.connect(self.other_key), self.srv.describe())
        self.assertIsNone(self.connect())

if __name__ == "__main__":
    su.main()
