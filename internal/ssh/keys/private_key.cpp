// Private-key files: PEM armour (RFC 7468, with the RFC 1421 headers of
// encrypted legacy keys), PKCS #1, SEC1, DSA and PKCS #8 bodies decoded by
// OpenSSL, and OpenSSH's own openssh-key-v1 format (PROTOCOL.key) decoded
// here. Decoded key material lives in SecretBytes or secure BIGNUMs.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "ssh/keys/key_internal.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/codec.h"

namespace ssh::keys {
namespace {

using base::ErrorCode;
using base::SecretBytes;
using base::Sprintf;

// Turns the text of a private-key file into a Signer. ParsePrivateKey takes the first complete PEM
// block, refuses one with legacy encryption headers and picks a decoder by the block's label:
// parseOpenssh for OpenSSH's own container, decodeDer followed by signerFromDer for the others.
// Both paths build an EVP_PKEY and hand it to NewPkeySigner, and RSA and EC keys also pass through
// pairwiseCheck. The decoders read views into the block's decoded bytes, so the block has to
// outlive them.
constexpr std::string_view kNoKey = "ssh: no key found";
constexpr std::string_view kPassphrase = "ssh: this private key is passphrase protected";
constexpr std::string_view kUnhandled = "ssh: unhandled key type";
constexpr std::string_view kMultiKey = "ssh: multi-key files are not supported";
// The explicit length keeps the NUL that belongs to the magic; a view made from the literal alone
// would stop at 14 characters.
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
// The block size of cipher "none" (PROTOCOL.key section 3).
constexpr size_t kNoneBlockSize = 8;

std::unexpected<base::Error> keyFail(std::string_view msg) {
  return base::Fail(std::string(msg), ErrorCode::kParse);
}

// One decoded block: type is the label between "BEGIN " and the dashes, headers are the trimmed
// "name: value" lines in file order, der is the decoded body.
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes der;
};

// A string whose contents are wiped when it goes away (base64 of a key).
struct WipedString {
  std::string s;
  ~WipedString() {
    if (!s.empty()) base::SecureWipe(s.data(), s.size());
  }
};

// Counting the carriage return as a blank lets files with CRLF line ends parse like those with LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The line at pos (without its line feed); pos moves past the line feed.
// Returns nullopt at the end of the text.
std::optional<std::string_view> nextLine(std::string_view text, size_t& pos, bool& had_newline) {
  // A text that ends in a line feed yields no extra empty line after it.
  if (pos >= text.size()) return std::nullopt;
  size_t nl = text.find('\n', pos);
  had_newline = nl != std::string_view::npos;
  size_t end = had_newline ? nl : text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = had_newline ? nl + 1 : text.size();
  return line;
}

// Decodes the block whose BEGIN line starts at pos, or nullopt when the text
// there is not a complete block.
std::optional<PemBlock> decodeBlockAt(std::string_view text, size_t pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  bool had_newline = false;
  auto first = nextLine(text, pos, had_newline);
  // A BEGIN line that is the last thing in the text, without a line feed, cannot start a complete
  // block.
  if (!first || !had_newline) return std::nullopt;
  std::string_view begin = trimRight(*first);
  // The size test demands a label of at least one character: "-----BEGIN -----" is 16 long,
  // exactly 11 + 5, and is refused. It also keeps the length computed for substr from wrapping
  // below zero.
  if (!begin.starts_with(kBegin) || !begin.ends_with(kDashes) ||
      begin.size() <= kBegin.size() + kDashes.size())
    return std::nullopt;
  std::string_view type = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
  if (type.find(kDashes) != std::string_view::npos) return std::nullopt;
  PemBlock block;
  block.type = std::string(type);
  std::string end_line = "-----END " + block.type + "-----";
  WipedString body;
  bool in_headers = true;
  for (;;) {
    auto line = nextLine(text, pos, had_newline);
    if (!line) return std::nullopt;
    std::string_view l = trimRight(*line);
    if (l.starts_with("-----END ")) {
      // An END line with another label invalidates the block; it is not skipped in search of a
      // matching one.
      if (l != end_line) return std::nullopt;
      break;
    }
    if (in_headers) {
      // A colon is not a base64 digit, so it tells a header from data. The first line without one,
      // be it the blank separator or data, ends the headers for good; a colon after that lands in
      // the body and makes the decoding fail.
      size_t colon = l.find(':');
      if (colon != std::string_view::npos) {
        block.headers.emplace_back(std::string(base::TrimSpace(l.substr(0, colon))),
                                   std::string(base::TrimSpace(l.substr(colon + 1))));
        continue;
      }
      in_headers = false;
    }
    for (char c : l)
      if (!isBlank(c)) body.s.push_back(c);
  }
  // The size is exact for a multiple of four characters, and the decoder refuses other lengths
  // before it writes a byte. Eight characters ending in "==" reserve 6 bytes and decode to 4,
  // leaving 2 to wipe before the buffer shrinks.
  block.der.Resize(body.s.size() / 4 * 3);
  auto n = Base64DecodeInto(body.s, block.der.data());
  if (!n) return std::nullopt;
  // The bytes past the decoded length stay in the vector's storage.
  base::SecureWipe(block.der.data() + *n, block.der.size() - *n);
  block.der.Resize(*n);
  return block;
}

// The first complete PEM block; BEGIN lines count only at a line start.
std::optional<PemBlock> firstPemBlock(std::string_view text) {
  size_t from = 0;
  for (;;) {
    size_t at = text.find("-----BEGIN ", from);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') {
      if (auto block = decodeBlockAt(text, at)) return block;
    }
    // The search resumes just past the failed BEGIN, so a broken block does not hide a good one,
    // even one that starts inside its body.
    from = at + 1;
  }
}

// The header's value has the form "4,ENCRYPTED", hence the substring search. This covers the
// header style only; the OpenSSH container names its cipher inside the body, where parseOpenssh
// looks.
bool isEncrypted(const PemBlock& block) {
  for (const auto& [k, v] : block.headers)
    if (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos) return true;
  return false;
}

// Asks OpenSSL whether the private and public halves belong together. The error queue is cleared
// on failure because the fixed message replaces its entries, which a later OpenSSL call on this
// thread might otherwise seem to have caused.
Expected<void> pairwiseCheck(EVP_PKEY* pkey) {
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    ERR_clear_error();
    return keyFail("ssh: private key does not match its public key");
  }
  return {};
}

// A DER private key through OSSL_DECODER; structure "type-specific" for
// PKCS #1, SEC1 and the DSA form, "PrivateKeyInfo" for PKCS #8.
Expected<std::shared_ptr<EVP_PKEY>> decodeDer(ByteView der, const char* structure, const char* keytype) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  if (!dctx) return std::unexpected(crypto::OpenSslError("ssh: private key decoder"));
  const unsigned char* p = der.data();
  size_t len = der.size();
  // Advances p and lowers len past what was decoded, so a len other than zero below means trailing
  // bytes.
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &len);
  // Ownership is taken before the result is looked at, so that the error returns below release the
  // key as well.
  std::shared_ptr<EVP_PKEY> out(pkey, crypto::PkeyFree{});
  ERR_clear_error();
  // keytype is null for PKCS #8, where the key type is named in the data and not by the label.
  if (ok != 1 || !pkey) return keyFail(Sprintf("ssh: invalid %s private key", keytype ? keytype : "PKCS #8"));
  if (len != 0) return keyFail("ssh: junk after the private key");
  return out;
}

// The type filter matters for PKCS #8, which is decoded without an expected type and may hold a
// key of some other kind. Ed25519 and DSA keys skip the pairwise check.
Expected<std::shared_ptr<Signer>> signerFromDer(std::shared_ptr<EVP_PKEY> pkey) {
  if (!EVP_PKEY_is_a(pkey.get(), "RSA") && !EVP_PKEY_is_a(pkey.get(), "EC") &&
      !EVP_PKEY_is_a(pkey.get(), "ED25519") && !EVP_PKEY_is_a(pkey.get(), "DSA"))
    return keyFail(kUnhandled);
  // NewPkeySigner bounds the public parameters before the pairwise check
  // does arithmetic with them.
  TRY(auto signer, NewPkeySigner(pkey));
  if (!EVP_PKEY_is_a(pkey.get(), "ED25519") && !EVP_PKEY_is_a(pkey.get(), "DSA"))
    TRY_VOID(pairwiseCheck(pkey.get()));
  return signer;
}

// openssh-key-v1 private keys use the agent encoding of each key type.
Expected<std::shared_ptr<EVP_PKEY>> opensshRsa(wire::Reader& r) {
  // The field order is that of the file, with iqmp ahead of p and q. All six must be consumed even
  // if unused, because parseOpenssh reads the comment from the same reader afterwards.
  TRY(ByteView n_b, r.Mpint("rsa n"));
  TRY(ByteView e_b, r.Mpint("rsa e"));
  TRY(ByteView d_b, r.Mpint("rsa d"));
  TRY(ByteView iqmp_b, r.Mpint("rsa iqmp"));
  TRY(ByteView p_b, r.Mpint("rsa p"));
  TRY(ByteView q_b, r.Mpint("rsa q"));
  TRY(crypto::BnPtr n, BnFromBytes(n_b, false));
  TRY(crypto::BnPtr e, BnFromBytes(e_b, false));
  TRY_VOID(CheckRsaPublic(n.get(), e.get()));
  TRY(crypto::BnPtr d, BnFromBytes(d_b, true));
  TRY(crypto::BnPtr iqmp, BnFromBytes(iqmp_b, true));
  TRY(crypto::BnPtr p, BnFromBytes(p_b, true));
  TRY(crypto::BnPtr q, BnFromBytes(q_b, true));
  // Rejects factors that cannot belong to n, zero or longer than n itself, before they enter the
  // arithmetic below.
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_num_bits(p.get()) > BN_num_bits(n.get()) ||
      BN_num_bits(q.get()) > BN_num_bits(n.get()))
    return keyFail("ssh: invalid RSA private key");
  // The file omits d mod (p-1) and d mod (q-1); OpenSSL wants them.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_secure_new(), BN_CTX_free);
  // With p = 5, q = 11 and d = 27 the exponents are 27 mod 4 = 3 and 27 mod 10 = 7. A factor of 1
  // would make the modulus zero, so pm1 and qm1 are tested before BN_mod divides by them.
  crypto::BnPtr pm1(BN_secure_new()), qm1(BN_secure_new()), dmp1(BN_secure_new()), dmq1(BN_secure_new());
  if (!bctx || !pm1 || !qm1 || !dmp1 || !dmq1 || !BN_sub(pm1.get(), p.get(), BN_value_one()) ||
      !BN_sub(qm1.get(), q.get(), BN_value_one()) || BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) ||
      !BN_mod(dmp1.get(), d.get(), pm1.get(), bctx.get()) || !BN_mod(dmq1.get(), d.get(), qm1.get(), bctx.get()))
    return keyFail("ssh: invalid RSA private key");
  // The builder keeps pointers to the pushed numbers and does not copy them, so they must stay
  // alive until PkeyFromParams has run.
  ParamBldPtr bld = NewParamBld();
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
    return std::unexpected(crypto::OpenSslError("ssh: build RSA key"));
  TRY(auto pkey, PkeyFromParams("RSA", EVP_PKEY_KEYPAIR, bld.get()));
  // The components were read independently of each other; this is where a d that does not fit n
  // and e is caught.
  TRY_VOID(pairwiseCheck(pkey.get()));
  return pkey;
}

Expected<std::shared_ptr<EVP_PKEY>> opensshEd25519(wire::Reader& r) {
  TRY(ByteView pk, r.String("ed25519 public key"));
  TRY(ByteView sk, r.String("ed25519 private key"));
  // The private field is seed || public key.
  if (pk.size() != 32 || sk.size() != 64 || !base::ConstantTimeEqual(sk.subspan(32), pk))
    return keyFail("ssh: invalid ed25519 private key");
  // Only the 32-byte seed is passed and OpenSSL computes the public half from it. The test above
  // compares the two stored copies with each other; the seed is tied to the file's outer public
  // key by the blob comparison in parseOpenssh.
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32);
  if (!p) return std::unexpected(crypto::OpenSslError("ssh: ed25519 private key"));
  return std::shared_ptr<EVP_PKEY>(p, crypto::PkeyFree{});
}

Expected<std::shared_ptr<EVP_PKEY>> opensshEcdsa(const EcCurve& c, wire::Reader& r) {
  TRY(std::string curve, r.Text("curve"));
  // The curve is named twice, in the key type and again here, and the two must agree.
  if (curve != c.ssh_name) return keyFail("ssh: curve name does not match the key type");
  TRY(ByteView q, r.String("ecdsa public point"));
  TRY(ByteView d_b, r.Mpint("ecdsa private scalar"));
  // 0x04 marks an uncompressed point, followed by x and y at full field width: 65 bytes in all for
  // a 32-byte field. Compressed points are refused.
  if (q.size() != 1 + 2 * c.field_bytes || q[0] != 0x04) return keyFail("ssh: invalid ECDSA public point");
  TRY(crypto::BnPtr d, BnFromBytes(d_b, true));
  ParamBldPtr bld = NewParamBld();
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group_name, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
    return std::unexpected(crypto::OpenSslError("ssh: build EC key"));
  auto pkey = PkeyFromParams("EC", EVP_PKEY_KEYPAIR, bld.get());
  // One fixed message stands in for whatever error PkeyFromParams gave.
  if (!pkey) return keyFail("ssh: invalid ECDSA private key");
  TRY_VOID(pairwiseCheck(pkey->get()));
  return pkey;
}

// Reads the container in two layers: r walks the outer fields, p the private section. Each field
// is read in file order even when its value is not used, since that is what moves the reader on.
Expected<std::shared_ptr<Signer>> parseOpenssh(ByteView data) {
  wire::Reader r(data);
  TRY(ByteView magic, r.Raw(kOpensshMagic.size(), "magic"));
  if (base::AsText(magic) != kOpensshMagic) return keyFail("ssh: invalid openssh private key format");
  TRY(std::string cipher, r.Text("cipher name"));
  TRY(std::string kdf, r.Text("kdf name"));
  TRY(ByteView kdf_options, r.String("kdf options"));
  (void)kdf_options;
  // Both names must be "none". The test comes before the private section is read, because under a
  // cipher its bytes could not be parsed as fields.
  if (cipher != "none" || kdf != "none") return keyFail(kPassphrase);
  TRY(uint32_t nkeys, r.Uint32("number of keys"));
  if (nkeys != 1) return keyFail(kMultiKey);
  TRY(ByteView pub_blob, r.String("public key"));
  TRY(ByteView priv, r.String("private keys"));
  TRY_VOID(r.Done("openssh private key"));
  // The section is padded to the block size even without encryption.
  if (priv.size() % kNoneBlockSize != 0) return keyFail("ssh: openssh private key section is not padded");

  wire::Reader p(priv);
  TRY(uint32_t check1, p.Uint32("checkint"));
  TRY(uint32_t check2, p.Uint32("checkint"));
  // The writer stores the same number twice, so a mismatch shows that the section is damaged or
  // was not decoded properly.
  if (check1 != check2) return keyFail("ssh: openssh private key check-ints differ");
  TRY(std::string type, p.Text("key type"));
  std::shared_ptr<EVP_PKEY> pkey;
  if (type == "ssh-rsa") {
    TRY(pkey, opensshRsa(p));
  } else if (type == "ssh-ed25519") {
    TRY(pkey, opensshEd25519(p));
  } else if (const EcCurve* c = CurveByKeyType(type)) {
    TRY(pkey, opensshEcdsa(*c, p));
  } else {
    return keyFail(kUnhandled);
  }
  // Correct only if the key-type reader above consumed exactly its own fields.
  TRY(ByteView comment, p.String("comment"));
  (void)comment;
  // Padding counts up from 1: three bytes of it are 01 02 03. None at all is accepted when the
  // fields already fill the last block.
  ByteView pad = p.Rest();
  for (size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != static_cast<uint8_t>(i + 1)) return keyFail("ssh: openssh private key has bad padding");
  TRY(auto signer, NewPkeySigner(std::move(pkey)));
  // The public key is rebuilt from the private one and compared with the copy in the outer layer,
  // so a file whose two halves come from different keys fails. The four-iterator std::equal also
  // treats blobs of unequal length as different.
  const Bytes& derived = signer->Public()->Blob();
  if (!std::equal(derived.begin(), derived.end(), pub_blob.begin(), pub_blob.end()))
    return keyFail("ssh: openssh private key does not match its public key");
  return signer;
}

}  // namespace

Expected<std::shared_ptr<Signer>> ParsePrivateKey(ByteView data) {
  auto block = firstPemBlock(base::AsText(data));
  if (!block) return keyFail(kNoKey);
  if (isEncrypted(*block)) return keyFail(kPassphrase);
  const std::string& t = block->type;
  // A view into block, which stays in scope until the decoders below have returned.
  ByteView der = block->der.view();
  if (t == "OPENSSH PRIVATE KEY") return parseOpenssh(der);
  const char* structure = "type-specific";
  // Stays null for "PRIVATE KEY", which lets the decoder accept any key type and leaves the choice
  // to signerFromDer. The legacy labels each pin one type.
  const char* keytype = nullptr;
  if (t == "RSA PRIVATE KEY") {
    keytype = "RSA";
  } else if (t == "EC PRIVATE KEY") {
    keytype = "EC";
  } else if (t == "DSA PRIVATE KEY") {
    keytype = "DSA";
  } else if (t == "PRIVATE KEY") {
    structure = "PrivateKeyInfo";
  } else {
    return keyFail("ssh: unsupported key type " + base::Quote(t));
  }
  TRY(auto pkey, decodeDer(der, structure, keytype));
  return signerFromDer(std::move(pkey));
}

}  // namespace ssh::keys
