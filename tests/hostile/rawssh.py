"""A small, independent SSH-2 client that speaks the binary packet protocol
itself (RFC 4253) so tests can send what a real client never would.

It offers curve25519-sha256 (RFC 8731) or ecdh-sha2-nistp256 (RFC 5656),
the strict key exchange marker kex-strict-c-v00@openssh.com and ext-info-c
(RFC 8308), and one of aes128-gcm@openssh.com (RFC 5647 as OpenSSH uses
it), chacha20-poly1305@openssh.com, or aes128-ctr with hmac-sha2-256 or
hmac-sha2-256-etm@openssh.com. User authentication is publickey only
(RFC 4252 section 7).

Every step is a separate method and every packet goes through send_packet,
whose `mangle` hook sees the protected bytes before they reach the socket,
so a test can stop anywhere, inject a message, reorder steps or corrupt a
packet. Cryptography is Debian's python3-cryptography; nothing is
implemented here but the framing.
"""

import base64
import hashlib
import hmac
import os
import socket
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305

MSG_DISCONNECT = 1
MSG_IGNORE = 2
MSG_UNIMPLEMENTED = 3
MSG_DEBUG = 4
MSG_SERVICE_REQUEST = 5
MSG_SERVICE_ACCEPT = 6
MSG_EXT_INFO = 7
MSG_KEXINIT = 20
MSG_NEWKEYS = 21
MSG_KEX_ECDH_INIT = 30
MSG_KEX_ECDH_REPLY = 31
MSG_USERAUTH_REQUEST = 50
MSG_USERAUTH_FAILURE = 51
MSG_USERAUTH_SUCCESS = 52
MSG_USERAUTH_BANNER = 53
MSG_USERAUTH_PK_OK = 60
MSG_GLOBAL_REQUEST = 80
MSG_CHANNEL_OPEN = 90

STRICT_C = "kex-strict-c-v00@openssh.com"
STRICT_S = "kex-strict-s-v00@openssh.com"

# (cipher, mac) rows this peer can speak; mac is None for AEAD ciphers.
MODES = {
    "gcm": ("aes128-gcm@openssh.com", None),
    "chacha": ("chacha20-poly1305@openssh.com", None),
    "ctr-etm": ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    "ctr-hmac": ("aes128-ctr", "hmac-sha2-256"),
}


class PeerClosed(Exception):
    """The server closed the connection (or sent DISCONNECT)."""

    def __init__(self, how, reason=None, text=""):
        super().__init__("%s reason=%s %s" % (how, reason, text))
        self.how = how
        self.reason = reason
        self.text = text


# --- wire encoding (RFC 4251 section 5) -------------------------------------


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def name_list(names):
    return string(",".join(names))


def mpint(n):
    if n == 0:
        return u32(0)
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)


def boolean(v):
    return b"\x01" if v else b"\x00"


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        v = self.data[self.pos]
        self.pos += 1
        return v

    def u32(self):
        (v,) = struct.unpack(">I", self.data[self.pos : self.pos + 4])
        self.pos += 4
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.pos : self.pos + n]
        if len(v) != n:
            raise ValueError("short string")
        self.pos += n
        return v

    def names(self):
        s = self.string().decode()
        return s.split(",") if s else []


# --- keys --------------------------------------------------------------------


class UserKey:
    """A private key loaded from an OpenSSH key file, able to sign user
    authentication data with a chosen algorithm."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.key = serialization.load_ssh_private_key(f.read(), password=None)
        pub = self.key.public_key().public_bytes(
            serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH
        )
        fields = pub.split()
        self.key_type = fields[0].decode()
        self.blob = base64.b64decode(fields[1])

    def default_algorithm(self):
        return "rsa-sha2-256" if self.key_type == "ssh-rsa" else self.key_type

    def sign(self, data, algorithm=None):
        """An SSH signature blob (string alg, string sig) over data."""
        algorithm = algorithm or self.default_algorithm()
        if isinstance(self.key, ed25519.Ed25519PrivateKey):
            sig = self.key.sign(data)
        elif isinstance(self.key, rsa.RSAPrivateKey):
            h = {"ssh-rsa": hashes.SHA1(), "rsa-sha2-256": hashes.SHA256(), "rsa-sha2-512": hashes.SHA512()}
            sig = self.key.sign(data, padding.PKCS1v15(), h[algorithm])
        elif isinstance(self.key, ec.EllipticCurvePrivateKey):
            h = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[self.key.curve.key_size]
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(h)))
            sig = mpint(r) + mpint(s)
        else:
            raise ValueError("unsupported key")
        return string(algorithm) + string(sig)


def verify_host_signature(host_blob, signature, data):
    """Checks the server's exchange-hash signature (ssh-ed25519 host keys
    only; other types are accepted unchecked)."""
    r = Reader(host_blob)
    if r.string() != b"ssh-ed25519":
        return
    pub = ed25519.Ed25519PublicKey.from_public_bytes(r.string())
    s = Reader(signature)
    if s.string() != b"ssh-ed25519":
        raise ValueError("host signature algorithm mismatch")
    pub.verify(s.string(), data)  # raises InvalidSignature


# --- packet protection (one direction) ---------------------------------------


class Direction:
    """Sequence number and keys of one direction of the packet stream."""

    def __init__(self):
        self.seq = 0
        self.mode = None  # None before the first NEWKEYS
        self.block = 8

    def set_keys(self, mode, iv, key, mac_key):
        self.mode = mode
        cipher, mac = MODES[mode]
        if mode == "gcm":
            self.block = 16
            self.aead = AESGCM(key[:16])
            self.fixed = iv[:4]
            (self.counter,) = struct.unpack(">Q", iv[4:12])
        elif mode == "chacha":
            self.block = 8
            self.main_key = key[:32]
            self.len_key = key[32:64]
        else:
            self.block = 16
            self.ctr = Cipher(algorithms.AES(key[:16]), modes.CTR(iv[:16]))
            self.enc = self.ctr.encryptor()
            self.dec = self.ctr.decryptor()
            self.mac_key = mac_key[:32]

    def bump(self):
        self.seq = (self.seq + 1) & 0xFFFFFFFF


def chacha_stream(key, seq, counter, data):
    nonce = struct.pack("<Q", counter) + struct.pack(">Q", seq)
    c = Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor()
    return c.update(data)


def poly_tag(main_key, seq, data):
    poly_key = chacha_stream(main_key, seq, 0, b"\x00" * 32)
    return Poly1305.generate_tag(poly_key, data)


def frame(payload, block, aad_excluded, padding_length=None, pad_field=None):
    """packet_length || padding_length || payload || padding; the padded
    part is a multiple of block (counting the length field unless
    aad_excluded). pad_field, when given, is written as the padding_length
    byte instead of the true one (a lie the MAC still covers)."""
    if padding_length is None:
        base = 1 + len(payload) + (0 if aad_excluded else 4)
        padding_length = block - (base % block)
        if padding_length < 4:
            padding_length += block
    field = padding_length if pad_field is None else pad_field
    body = bytes([field]) + payload + os.urandom(padding_length)
    return u32(len(body)) + body


def seal(d, payload, padding_length=None, pad_field=None):
    """The protected bytes of one packet sent in direction d."""
    if d.mode is None:
        return frame(payload, 8, False, padding_length, pad_field)
    if d.mode == "gcm":
        pkt = frame(payload, 16, True, padding_length, pad_field)
        nonce = d.fixed + struct.pack(">Q", d.counter)
        d.counter = (d.counter + 1) & 0xFFFFFFFFFFFFFFFF
        return pkt[:4] + d.aead.encrypt(nonce, pkt[4:], pkt[:4])
    if d.mode == "chacha":
        pkt = frame(payload, 8, True, padding_length, pad_field)
        enc_len = chacha_stream(d.len_key, d.seq, 0, pkt[:4])
        enc_body = chacha_stream(d.main_key, d.seq, 1, pkt[4:])
        return enc_len + enc_body + poly_tag(d.main_key, d.seq, enc_len + enc_body)
    if d.mode == "ctr-etm":
        pkt = frame(payload, 16, True, padding_length, pad_field)
        ct = pkt[:4] + d.enc.update(pkt[4:])
        return ct + hmac.new(d.mac_key, u32(d.seq) + ct, hashlib.sha256).digest()
    pkt = frame(payload, 16, False, padding_length, pad_field)
    tag = hmac.new(d.mac_key, u32(d.seq) + pkt, hashlib.sha256).digest()
    return d.enc.update(pkt) + tag


# --- the client -------------------------------------------------------------


class RawClient:
    """One connection to an SSH server. Steps: version(), kexinit(),
    ecdh(), newkeys() (or handshake() for all four), then
    service_request(), and the auth_* methods."""

    def __init__(self, port, mode="gcm", kex="curve25519-sha256", strict=True, ext_info=True,
                 host="127.0.0.1", timeout=20.0, reset_seq=True):
        self.mode = mode
        self.kex = kex
        self.strict_offer = strict
        self.ext_info = ext_info
        self.reset_seq = reset_seq
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""
        self.tx = Direction()
        self.rx = Direction()
        self.version_c = b"SSH-2.0-RawPeer_1.0"
        self.version_s = None
        self.kexinit_c = None
        self.kexinit_s = None
        self.session_id = None
        self.server_strict = False
        self.ext_info_seen = None
        self.mangle = None  # f(bytes) -> bytes, applied to the next sent packet

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # raw I/O

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise PeerClosed("reset") from e

    def _read(self, n):
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError) as e:
                raise PeerClosed("reset") from e
            except socket.timeout as e:
                raise TimeoutError("no data from server") from e
            if not chunk:
                raise PeerClosed("eof")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_packet(self, payload, padding_length=None, pad_field=None):
        """Protects payload with the current keys and sends it; the mangle
        hook, when set, rewrites the protected bytes once."""
        data = seal(self.tx, payload, padding_length, pad_field)
        self.tx.bump()
        if self.mangle is not None:
            data, self.mangle = self.mangle(data), None
        self.send_raw(data)

    def recv_packet(self):
        """The next payload from the server (raises PeerClosed on EOF or a
        DISCONNECT)."""
        d = self.rx
        if d.mode is None:
            length = struct.unpack(">I", self._read(4))[0]
            body = self._read(length)
            payload = body[1 : length - body[0]]
        elif d.mode == "gcm":
            head = self._read(4)
            length = struct.unpack(">I", head)[0]
            rest = self._read(length + 16)
            nonce = d.fixed + struct.pack(">Q", d.counter)
            d.counter = (d.counter + 1) & 0xFFFFFFFFFFFFFFFF
            body = d.aead.decrypt(nonce, rest, head)
            payload = body[1 : length - body[0]]
        elif d.mode == "chacha":
            enc_len = self._read(4)
            length = struct.unpack(">I", chacha_stream(d.len_key, d.seq, 0, enc_len))[0]
            rest = self._read(length + 16)
            if not hmac.compare_digest(poly_tag(d.main_key, d.seq, enc_len + rest[:-16]), rest[-16:]):
                raise ValueError("bad tag from server")
            body = chacha_stream(d.main_key, d.seq, 1, rest[:-16])
            payload = body[1 : length - body[0]]
        elif d.mode == "ctr-etm":
            head = self._read(4)
            length = struct.unpack(">I", head)[0]
            rest = self._read(length + 32)
            mac = hmac.new(d.mac_key, u32(d.seq) + head + rest[:-32], hashlib.sha256).digest()
            if not hmac.compare_digest(mac, rest[-32:]):
                raise ValueError("bad MAC from server")
            body = d.dec.update(rest[:-32])
            payload = body[1 : length - body[0]]
        else:
            first = d.dec.update(self._read(16))
            length = struct.unpack(">I", first[:4])[0]
            rest = d.dec.update(self._read(length + 4 - 16))
            pkt = first + rest
            mac = self._read(32)
            want = hmac.new(d.mac_key, u32(d.seq) + pkt, hashlib.sha256).digest()
            if not hmac.compare_digest(mac, want):
                raise ValueError("bad MAC from server")
            payload = pkt[5 : 4 + length - pkt[4]]
        d.bump()
        if payload and payload[0] == MSG_DISCONNECT:
            r = Reader(payload[1:])
            reason = r.u32()
            raise PeerClosed("disconnect", reason, r.string().decode("utf-8", "replace"))
        return payload

    def recv_skipping(self, *skip):
        """The next payload whose type is not in skip (default: IGNORE,
        DEBUG, EXT_INFO, USERAUTH_BANNER)."""
        skip = skip or (MSG_IGNORE, MSG_DEBUG, MSG_EXT_INFO, MSG_USERAUTH_BANNER)
        while True:
            p = self.recv_packet()
            if p[0] == MSG_EXT_INFO:
                self.ext_info_seen = p
            if p[0] not in skip:
                return p

    def wait_closed(self, limit=64):
        """Reads until the server ends the connection; returns the
        PeerClosed, or None if it sent limit packets without closing."""
        for _ in range(limit):
            try:
                self.recv_packet()
            except PeerClosed as e:
                return e
            except ValueError:
                continue
        return None

    # transport steps

    def version(self):
        self.send_raw(self.version_c + b"\r\n")
        while True:
            line = b""
            while not line.endswith(b"\n"):
                line += self._read(1)
                if len(line) > 512:
                    raise ValueError("version line too long")
            if line.startswith(b"SSH-"):
                self.version_s = line.rstrip(b"\r\n")
                return self.version_s

    def kexinit_payload(self):
        kex = [self.kex]
        if self.ext_info:
            kex.append("ext-info-c")
        if self.strict_offer:
            kex.append(STRICT_C)
        cipher, mac = MODES[self.mode]
        return (
            bytes([MSG_KEXINIT])
            + os.urandom(16)
            + name_list(kex)
            + name_list(["ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256"])
            + name_list([cipher])
            + name_list([cipher])
            + name_list([mac or "hmac-sha2-256"])
            + name_list([mac or "hmac-sha2-256"])
            + name_list(["none"])
            + name_list(["none"])
            + name_list([])
            + name_list([])
            + boolean(False)
            + u32(0)
        )

    def send_kexinit(self):
        self.kexinit_c = self.kexinit_payload()
        self.send_packet(self.kexinit_c)

    def recv_kexinit(self):
        p = self.recv_packet()
        if p[0] != MSG_KEXINIT:
            raise ValueError("expected KEXINIT, got %d" % p[0])
        self.kexinit_s = p
        r = Reader(p[17:])
        self.server_kex = r.names()
        self.server_strict = STRICT_S in self.server_kex
        return p

    def kexinit(self):
        self.send_kexinit()
        self.recv_kexinit()

    def ecdh_public(self):
        if self.kex == "ecdh-sha2-nistp256":
            self.priv = ec.generate_private_key(ec.SECP256R1())
            return self.priv.public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
            )
        self.priv = x25519.X25519PrivateKey.generate()
        return self.priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def send_ecdh_init(self, q_c=None):
        """Sends KEX_ECDH_INIT with our ephemeral key, or with q_c as given."""
        own = self.ecdh_public()
        self.q_c = own if q_c is None else q_c
        self.send_packet(bytes([MSG_KEX_ECDH_INIT]) + string(self.q_c))

    def recv_ecdh_reply(self):
        p = self.recv_packet()
        if p[0] != MSG_KEX_ECDH_REPLY:
            raise ValueError("expected KEX_ECDH_REPLY, got %d" % p[0])
        r = Reader(p[1:])
        host_blob, q_s, sig = r.string(), r.string(), r.string()
        if self.kex == "ecdh-sha2-nistp256":
            peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), q_s)
            shared = self.priv.exchange(ec.ECDH(), peer)
        else:
            shared = self.priv.exchange(x25519.X25519PublicKey.from_public_bytes(q_s))
        self.k = mpint(int.from_bytes(shared, "big"))
        h = hashlib.sha256(
            string(self.version_c)
            + string(self.version_s)
            + string(self.kexinit_c)
            + string(self.kexinit_s)
            + string(host_blob)
            + string(self.q_c)
            + string(q_s)
            + self.k
        ).digest()
        verify_host_signature(host_blob, sig, h)
        self.h = h
        self.host_blob = host_blob
        if self.session_id is None:
            self.session_id = h

    def ecdh(self):
        self.send_ecdh_init()
        self.recv_ecdh_reply()

    def derive(self, letter, size):
        out = hashlib.sha256(self.k + self.h + letter + self.session_id).digest()
        while len(out) < size:
            out += hashlib.sha256(self.k + self.h + out).digest()
        return out[:size]

    def send_newkeys(self):
        self.send_packet(bytes([MSG_NEWKEYS]))
        self.tx.set_keys(self.mode, self.derive(b"A", 16), self.derive(b"C", 64), self.derive(b"E", 32))
        if self.strict and self.reset_seq:
            self.tx.seq = 0

    def recv_newkeys(self):
        p = self.recv_packet()
        if p[0] != MSG_NEWKEYS:
            raise ValueError("expected NEWKEYS, got %d" % p[0])
        self.rx.set_keys(self.mode, self.derive(b"B", 16), self.derive(b"D", 64), self.derive(b"F", 32))
        if self.strict:
            self.rx.seq = 0

    @property
    def strict(self):
        return self.strict_offer and self.server_strict

    def newkeys(self):
        self.send_newkeys()
        self.recv_newkeys()

    def handshake(self):
        self.version()
        self.kexinit()
        self.ecdh()
        self.newkeys()

    # user authentication (RFC 4252)

    def service_request(self, name="ssh-userauth"):
        self.send_packet(bytes([MSG_SERVICE_REQUEST]) + string(name))
        p = self.recv_skipping()
        if p[0] != MSG_SERVICE_ACCEPT:
            raise ValueError("expected SERVICE_ACCEPT, got %d" % p[0])

    def signed_data(self, user, algorithm, blob, session_id=None):
        return (
            string(session_id or self.session_id)
            + bytes([MSG_USERAUTH_REQUEST])
            + string(user)
            + string("ssh-connection")
            + string("publickey")
            + boolean(True)
            + string(algorithm)
            + string(blob)
        )

    def send_query(self, user, key, algorithm=None):
        """A publickey request without a signature (the key query)."""
        alg = algorithm or key.default_algorithm()
        self.send_packet(
            bytes([MSG_USERAUTH_REQUEST]) + string(user) + string("ssh-connection")
            + string("publickey") + boolean(False) + string(alg) + string(key.blob)
        )

    def send_signed(self, user, key, algorithm=None, blob=None, signer=None, session_id=None):
        """A signed publickey request. blob defaults to key's; signer (the
        key that signs) defaults to key; session_id to this session's."""
        alg = algorithm or key.default_algorithm()
        blob = key.blob if blob is None else blob
        sig = (signer or key).sign(self.signed_data(user, alg, blob, session_id), alg)
        self.send_packet(
            bytes([MSG_USERAUTH_REQUEST]) + string(user) + string("ssh-connection")
            + string("publickey") + boolean(True) + string(alg) + string(blob) + string(sig)
        )

    def auth_reply(self):
        """The type of the next auth reply (FAILURE, SUCCESS or PK_OK)."""
        return self.recv_skipping()[0]

    def login(self, user, key, algorithm=None):
        """A normal publickey login; returns the reply type."""
        self.service_request()
        self.send_signed(user, key, algorithm)
        return self.auth_reply()


def flip_bit(data, offset, mask=0x01):
    """data with one bit flipped at offset (negative counts from the end)."""
    b = bytearray(data)
    b[offset] ^= mask
    return bytes(b)
