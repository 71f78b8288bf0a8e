"""Writes the seed corpora of the fuzz targets: a few valid inputs each,
made from the fixed keys of fixed_keys.h with ssh-keygen and Python's
cryptography package.

Usage: /usr/bin/python3 tests/fuzz/make_corpus.py [OUTPUT_DIR]
(default: fuzz/corpus of the repository). Existing seed files are replaced;
files the fuzzer added elsewhere are not touched.
"""

import base64
import os
import re
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return u32(0)
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)


def namelist(names):
    return string(",".join(names))


def boolean(v):
    return b"\x01" if v else b"\x00"


def fixed_keys():
    text = open(os.path.join(HERE, "fixed_keys.h")).read()
    return re.findall(r'inline constexpr std::string_view (k\w+)Pem = R"\((.*?)\)";', text, re.S)


def plain_packet(payload, block=8):
    pad = block - (5 + len(payload)) % block
    if pad < 4:
        pad += block
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + bytes(pad)


def kexinit(kex, hostkey, ciphers, macs, follows=False):
    return (bytes([20]) + bytes(range(16)) + namelist(kex) + namelist(hostkey) + namelist(ciphers) +
            namelist(ciphers) + namelist(macs) + namelist(macs) + namelist(["none"]) + namelist(["none"]) +
            namelist([]) + namelist([]) + boolean(follows) + u32(0))


KEXINITS = [
    kexinit(["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ext-info-c",
             "kex-strict-c-v00@openssh.com"],
            ["ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"],
            ["chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr",
             "aes256-ctr"],
            ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"]),
    kexinit(["curve25519-sha256", "kex-strict-s-v00@openssh.com"], ["ssh-ed25519"], ["aes256-ctr"],
            ["hmac-sha2-512"]),
    kexinit(["diffie-hellman-group14-sha256"], ["ssh-rsa"], ["aes128-cbc"], ["hmac-sha1"], True),
    kexinit(["ecdh-sha2-nistp384"], ["ecdsa-sha2-nistp384"], ["aes128-gcm@openssh.com"], ["hmac-sha2-256"]),
]


def wire_messages():
    k = KEXINITS[0]
    return {
        "disconnect": bytes([1]) + u32(11) + string("bye") + string(""),
        "ignore": bytes([2]) + string(b"\x00\x01"),
        "unimplemented": bytes([3]) + u32(7),
        "debug": bytes([4]) + boolean(True) + string("msg") + string("en"),
        "service_request": bytes([5]) + string("ssh-userauth"),
        "service_accept": bytes([6]) + string("ssh-userauth"),
        "ext_info": bytes([7]) + u32(1) + string("server-sig-algs") + string("ssh-ed25519,rsa-sha2-256"),
        "kexinit": k,
        "newkeys": bytes([21]),
        "ecdh_init": bytes([30]) + string(bytes(32)),
        "ecdh_reply": bytes([31]) + string(b"k" * 51) + string(bytes(32)) + string(b"s" * 83),
        "userauth_query": bytes([50]) + string("user") + string("ssh-connection") + string("publickey") +
                          boolean(False) + string("ssh-ed25519") + string(b"blob"),
        "userauth_signed": bytes([50]) + string("user") + string("ssh-connection") + string("publickey") +
                           boolean(True) + string("ssh-ed25519") + string(b"blob") + string(b"sig"),
        "userauth_none": bytes([50]) + string("user") + string("ssh-connection") + string("none"),
        "userauth_failure": bytes([51]) + namelist(["publickey"]) + boolean(False),
        "userauth_success": bytes([52]),
        "userauth_banner": bytes([53]) + string("hello\r\n") + string(""),
        "userauth_pk_ok": bytes([60]) + string("ssh-ed25519") + string(b"blob"),
        "global_request_forward": bytes([80]) + string("tcpip-forward") + boolean(True) + string("0.0.0.0") +
                                  u32(0),
        "global_request_keepalive": bytes([80]) + string("keepalive@openssh.com") + boolean(True),
        "request_success_port": bytes([81]) + u32(40001),
        "request_success": bytes([81]),
        "request_failure": bytes([82]),
        "channel_open_session": bytes([90]) + string("session") + u32(0) + u32(2097152) + u32(32768),
        "channel_open_forwarded": bytes([90]) + string("forwarded-tcpip") + u32(3) + u32(2097152) + u32(32768) +
                                  string("127.0.0.1") + u32(40001) + string("10.0.0.1") + u32(55555),
        "channel_open_confirmation": bytes([91]) + u32(0) + u32(5) + u32(2097152) + u32(32768),
        "channel_open_failure": bytes([92]) + u32(0) + u32(2) + string("no") + string(""),
        "window_adjust": bytes([93]) + u32(0) + u32(0xFFFFFFFF),
        "channel_data": bytes([94]) + u32(0) + string(b"data"),
        "extended_data": bytes([95]) + u32(0) + u32(1) + string(b"err"),
        "channel_eof": bytes([96]) + u32(0),
        "channel_close": bytes([97]) + u32(0),
        "channel_request_exec": bytes([98]) + u32(0) + string("exec") + boolean(True) + string("docker ps"),
        "channel_request_exit": bytes([98]) + u32(0) + string("exit-status") + boolean(False) + u32(0),
        "channel_request_tunnel": bytes([98]) + u32(0) + string("tunnel-request") + boolean(True) +
                                  string('{"domain":"a.example.org"}'),
        "channel_success": bytes([99]) + u32(0),
        "channel_failure": bytes([100]) + u32(0),
        "forward_request_body": bytes([80]) + string("127.0.0.1") + u32(8080),
    }


def ssh_signature(priv, alg, data):
    if isinstance(priv, ed25519.Ed25519PrivateKey):
        return string(alg) + string(priv.sign(data))
    if isinstance(priv, ec.EllipticCurvePrivateKey):
        h = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[priv.curve.key_size]
        r, s = decode_dss_signature(priv.sign(data, ec.ECDSA(h)))
        return string(alg) + string(mpint(r) + mpint(s))
    h = hashes.SHA512() if alg == "rsa-sha2-512" else hashes.SHA256()
    return string(alg) + string(priv.sign(data, padding.PKCS1v15(), h))


def sig_algs(priv):
    if isinstance(priv, ed25519.Ed25519PrivateKey):
        return ["ssh-ed25519"]
    if isinstance(priv, ec.EllipticCurvePrivateKey):
        return ["ecdsa-sha2-nistp%d" % priv.curve.key_size]
    return ["rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    out_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    corpus = {}

    def put(target, name, data):
        corpus.setdefault(target, {})[name] = data if isinstance(data, bytes) else data.encode()

    # Packets: a stream of plain packets for "none", sealed payloads for every mode.
    modes = ["packet_none", "packet_chacha20_poly1305", "packet_aes128_gcm", "packet_aes256_ctr_hmac_sha2_256",
             "packet_aes128_ctr_hmac_sha2_512_etm"]
    msgs = wire_messages()
    for m in modes:
        put(m, "sealed_kexinit", b"\x01\x00\x05" + KEXINITS[0])
        put(m, "sealed_data", b"\x01\x12\x34" + msgs["channel_data"])
        put(m, "sealed_ignore", b"\x03\xff\xff" + msgs["ignore"])
        put(m, "raw_zero_length", b"\x00" + bytes(64))
        put(m, "raw_huge_length", b"\x00" + u32(0xFFFFFFF0) + bytes(60))
    put("packet_none", "raw_stream", b"\x00" + plain_packet(KEXINITS[1]) + plain_packet(msgs["newkeys"]) +
        plain_packet(msgs["ignore"]))
    put("packet_none", "raw_one", b"\x00" + plain_packet(msgs["service_request"]))

    for i, k in enumerate(KEXINITS):
        put("kexinit", "kexinit_%d" % i, k)
    for name, data in msgs.items():
        put("wire_messages", name, data)

    keys = fixed_keys()
    with tempfile.TemporaryDirectory() as tmp:
        pubs = []
        for idx, (sym, pem) in enumerate(keys):
            path = os.path.join(tmp, sym)
            with open(path, "w") as f:
                f.write(pem)
            os.chmod(path, 0o600)
            put("privkey", sym + "_openssh", pem)
            pub_line = subprocess.run(["ssh-keygen", "-y", "-f", path], check=True, capture_output=True,
                                      text=True).stdout.strip()
            pubs.append(pub_line)
            blob = base64.b64decode(pub_line.split()[1])
            put("pubkey", sym, blob)
            priv = serialization.load_ssh_private_key(pem.encode(), password=None)
            if not isinstance(priv, ed25519.Ed25519PrivateKey):
                put("privkey", sym + "_pem", priv.private_bytes(serialization.Encoding.PEM,
                                                                serialization.PrivateFormat.TraditionalOpenSSL,
                                                                serialization.NoEncryption()))
            put("privkey", sym + "_pkcs8", priv.private_bytes(serialization.Encoding.PEM,
                                                              serialization.PrivateFormat.PKCS8,
                                                              serialization.NoEncryption()))
            for alg in sig_algs(priv):
                put("signature", "%s_%s" % (sym, alg), bytes([idx]) + ssh_signature(priv, alg, b"session"))
        # Certificates: user and host, signed by two of the fixed keys.
        for idx, sym in enumerate(k for k, _ in keys):
            ca = os.path.join(tmp, keys[(idx + 1) % len(keys)][0])
            subject = os.path.join(tmp, sym)
            with open(subject + ".pub", "w") as f:
                f.write(pubs[idx] + "\n")
            opts = ["-n", "alice,bob", "-V", "+52w"] if idx % 2 == 0 else ["-h", "-n", "host.example.org"]
            if idx == 0:
                opts += ["-O", "force-command=/bin/true", "-O", "source-address=10.0.0.0/8"]
            run("ssh-keygen", "-q", "-s", ca, "-I", "fuzz-%d" % idx, *opts, subject + ".pub")
            cert_line = open(subject + "-cert.pub").read().split()
            put("cert", sym + "_cert", base64.b64decode(cert_line[1]))
            if idx == 0:
                put("pubkey", sym + "_cert", base64.b64decode(cert_line[1]))
                put("authorized_keys", "cert", " ".join(cert_line[:2]))

        # authorized_keys lines.
        put("authorized_keys", "plain", pubs[0] + " alice@example.org")
        put("authorized_keys", "options", 'from="10.0.0.0/8,!10.1.*",command="echo \\"a,b\\"",no-pty ' + pubs[1])
        put("authorized_keys", "restrict", "restrict,port-forwarding,permitopen=\"host:22\" " + pubs[4] + " c")
        put("authorized_keys", "leading_blank", "   " + pubs[2])
        put("authorized_keys", "comment", "# nothing here")

        # known_hosts texts (the fuzz target asks for example.org:22, [127.0.0.1]:2222, [::1]:22,
        # host.example.org:2200 with the first two fixed keys).
        ed, p256 = pubs[0], pubs[1]
        put("known_hosts", "plain", "example.org,other.example " + ed + "\n")
        put("known_hosts", "port", "[127.0.0.1]:2222 " + p256 + "\n[::1] " + ed + "\n")
        put("known_hosts", "patterns", "*.example.org,!bad.example.org " + ed + "\n# comment\n\n"
            "[host.example.org]:2200 " + p256 + "\n")
        put("known_hosts", "revoked", "@revoked * " + ed + "\n@cert-authority *.example.org " + p256 + "\n")
        put("known_hosts", "mismatch", "example.org " + pubs[3] + "\n")
        kh = os.path.join(tmp, "known_hosts")
        with open(kh, "w") as f:
            f.write("example.org " + ed + "\n[127.0.0.1]:2222 " + p256 + "\n")
        run("ssh-keygen", "-H", "-f", kh)
        put("known_hosts", "hashed", open(kh).read())

    # Metadata documents.
    docs = {
        "full": '{"domain":"app.example.org","auth_user":"admin","auth_pass":"s3cr\\"et"}',
        "case": '{"DOMAIN":"a.example.org","Auth_Pass":"p"}',
        "null": "null",
        "null_field": '{"domain":null,"domain":"x.example.org"}',
        "unknown": ' {"x":[1,{"y":[true,false,null]}],"domain":"d"} \r\n',
        "escapes": '{"domain":"\\u00e9\\ud83d\\ude00\\n\\t\\/","auth_user":"\\ud800"}',
        "bad_type": '{"domain":5}',
        "trailing": '{"domain":"a"} {}',
        "utf8": b'{"domain":"\xc3\xa9\xff\xe2\x82"}',
        "deep": '{"skip":' + "[" * 200 + "]" * 200 + ',"domain":"deep"}',
        "empty": "",
    }
    for name, doc in docs.items():
        put("metadata", name, doc)

    # Route status lines, as a server writes them and as it should not.
    for name, line in {"published": '{"route":"published","url":"https://app.example.org/","basic_auth":true}',
                       "removed": '{"route":"removed","url":"https://app.example.org/"}',
                       "refused": '{"route":"refused","reason":"the Swarm manager refused the route command"}',
                       "escapes": '{"route":"refused","reason":"a\\u2028b\\u202ec\\\"d"}',
                       "extra": '{"route":"published","url":"https://x/","basic_auth":false,"more":[1,{}]}',
                       "wrong_type": '{"route":"removed","url":7}',
                       "not_object": '["route"]'}.items():
        put("route_status", name, line)

    # Shell quoting.
    for name, text in {"plain": "traefik.enable=true", "quote": "it's", "mixed": "a'b\"c`d$e\\f g",
                       "many": "'''", "controls": "x\n\ty\x00z", "rule": "Host(`app.example.org`) && Path(`/`)",
                       "empty": ""}.items():
        put("shell_quote", name, text)

    # Identification lines: byte 0 (bit 0: the sender is a server; the rest:
    # its lines allowed first), byte 1 the read size, then the bytes.
    for name, text in {"openssh": b"\x01\x00SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
                       "banner": b"\x11\x05banner line\r\nsecond\nSSH-2.0-Quillmere_1.0\r\n\x00\x00\x01",
                       "old": b"\x00\x01SSH-1.99-Old\n",
                       "longest": b"\x01\x07SSH-2.0-" + b"v" * 245 + b"\r\n",
                       "nul": b"\x00\x00SSH-2.0-a\x00b\r\n"}.items():
        put("version_line", name, text)

    # Key exchange through an editing relay: byte 0 (bit 0: server to client;
    # bits 1-3 the key exchange, 4-7 the host key), byte 1 (cipher, MAC), a
    # 16-bit offset, the number of bytes removed, the bytes put in.
    version_len = len("SSH-2.0-Quillmere_1.0\r\n")
    for name, edit in {"unchanged": b"\x00\x00" + u32(0)[:3],
                       "version_digit": b"\x01\x00\x00\x04\x011",
                       "kex_list_length": b"\x00\x00" + struct.pack(">H", version_len + 22) + b"\x04" + u32(17),
                       "first_length": b"\x01\x00" + struct.pack(">H", version_len) + b"\x04" + u32(0xFFFFFFF0),
                       "nistp384_rsa": b"\x46\x23" + struct.pack(">H", 700) + b"\x01\x00",
                       "nistp521_ecdsa": b"\x38\x14" + struct.pack(">H", 1200) + b"\x00AB"}.items():
        put("kex_replace", name, edit)

    # User-authentication scripts: byte 0 the service request, then steps of
    # an operation (0 none, 1 query, 2 signed, 3 signed with a flaw, 4 other
    # method, 5 raw publickey data, 6 other service, 7 mismatched algorithm,
    # 8 raw request, 9 any payload), a user, a key and the operation's fields.
    for name, script in {"signed_first": [0, 2, 0, 0, 0],
                         "query_then_rsa": [0, 1, 0, 4, 0, 2, 0, 4, 1],
                         "none_flaw_signed": [0, 0, 0, 0, 3, 0, 1, 0, 0, 2, 0, 1, 0],
                         "unauthorized_key": [0, 2, 0, 2, 0, 2, 0, 3, 0],
                         "other_user": [0, 2, 1, 0, 0],
                         "garbage": [0, 8, 0, 0, 5, 1, 2, 3, 4, 5, 9, 0, 0, 3, 0x5e, 0, 0],
                         "many_failures": [0] + [4, 0, 0, 0, 0] * 8,
                         "wrong_service": [0xf5, 2, 0, 0, 0]}.items():
        put("server_auth", name, bytes(script))

    # Connection-layer scripts: settings bytes, then steps of an operation
    # byte and its fields (see the operation tables of channel_fuzz.cpp,
    # global_request_fuzz.cpp and client_conn_fuzz.cpp). A recipient byte 0
    # names the first channel id our side sent.
    open_session = [0, 0, 0, 5, 6, 4]  # session, no extra data, id 5, window 2 MiB, packet 32 KiB
    for name, script in {
            "lifecycle": [21, 0] + open_session + [13, 0, 4, 0, 64, 16, 0, 1, 15, 0, 0, 4, 3, 0, 3,
                                                   8, 0, 0, 1, 0, 0, 6, 0, 17, 0, 7, 0],
            "past_window": [21, 0] + open_session + [13, 0, 4, 0, 1, 4, 0, 0],
            "past_packet": [21, 0] + open_session + [13, 0, 5, 0, 3, 1],
            "ours_opened": [21, 0, 19, 1, 0, 1, 0, 7, 6, 4, 4, 0, 64, 18, 0, 9, 0, 7, 0],
            "refused": [21, 1] + open_session + [14, 0, 3, 2, 0xf5, 1, 0, 0, 2, 0, 6, 4, 12, 3, 0x63, 0, 0],
            "window_overflow": [3, 0] + open_session + [13, 0, 3, 0, 7, 3, 0, 8, 3, 0, 8],
            "queued_requests": [21, 2] + open_session + [13, 0, 20, 0, 2, 8, 0, 3, 1, 0, 0, 8, 0, 10, 1, 0, 0,
                                                         21, 0, 1, 9, 0, 10, 0]}.items():
        put("channel", name, bytes(script))
    for name, script in {
            "forward_cancel": [0, 0, 0, 1, 1, 1, 0, 4, 0, 0, 1, 1, 1, 1, 0, 4, 0, 0, 2, 1, 0, 0, 4, 0],
            "held_then_dropped": [2, 0, 2, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 5, 1, 0, 0, 4, 0x80, 4, 1],
            "listen_replies": [0, 6, 0, 2, 1, 3, 6, 1, 2, 0x82, 7, 1, 6, 2, 2, 2, 0, 7, 0],
            "malformed": [0, 0, 0, 1, 3, 1, 0, 4, 0, 0, 0, 1, 2, 2, 5, 2, 4, 0x61, 0x62, 0x63, 0x64, 4, 2, 2, 3, 0,
                          3, 4, 0x51, 0, 0, 0],
            "declined": [1, 0, 2, 1, 0, 0, 0, 0, 1, 2, 1, 0, 5, 2, 1, 0]}.items():
        put("global_request", name, bytes(script))
    confirm_ours = [3, 0, 3, 6, 4]  # our first channel, id 3, window 2 MiB, packet 32 KiB
    for name, script in {
            "forward_match": [15, 0, 12, 0, 3, 16, 0, 0, 0, 3, 0, 0, 0, 9, 6, 4, 6, 0, 34, 9, 0],
            "forward_mismatch": [15, 0, 12, 0, 3, 0, 4, 3, 3, 0, 0, 9, 6, 4, 1, 0, 3, 0, 0, 1, 9, 6, 4,
                                 0, 0, 2, 0, 0, 2, 9, 6, 4, 0, 0, 3, 5, 5, 0, 9, 6, 4],
            "exec_status": [17, 1] + confirm_ours + [11, 1, 0, 6, 0, 34, 7, 0, 34, 1, 10, 0, 1, 0, 1, 0, 0, 0, 0, 0,
                                                     8, 0, 9, 0],
            "exec_signal": [17, 0] + confirm_ours + [11, 1, 0, 10, 0, 2, 0, 1, 0, 1, 0, 0, 9, 0],
            "exec_refused": [17, 2] + confirm_ours + [11, 0, 0, 9, 0],
            "exec_close_first": [17, 0] + confirm_ours + [9, 0, 11, 1, 0, 6, 0, 34],
            "server_requests": [2, 3, 0, 1, 6, 4, 13, 2, 1, 0, 0, 13, 0, 1, 1, 1, 0, 12, 1, 2]}.items():
        put("client_conn", name, bytes(script))

    total = 0
    for target, files in corpus.items():
        d = os.path.join(out_root, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            total += len(data)
    print("%d targets, %d files, %d bytes" % (len(corpus), sum(len(f) for f in corpus.values()), total))


if __name__ == "__main__":
    main()
