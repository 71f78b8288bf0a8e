// The algorithm-name table: what each name is (key format, signature or
// certificate algorithm, accepted or SHA-1), and the lists a peer sees in
// KEXINIT and server-sig-algs, whose order is part of the wire behaviour.
#include "ssh/keys/algorithm_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssh::keys {
namespace {

// Checks the algorithm-name functions against a table, then the two ordered lists built from the
// accepted names. Each table row runs one name through three yes-or-no questions and two mappings,
// so a name's answers can be compared side by side. The list test uses one expected sequence for
// both lists.
TEST(AlgorithmNamesTest, WhatEachNameIs) {
  struct Case {
    std::string name;
    bool plain_key_type;
    bool key_type;
    bool accepted;           // as a host-key or user-authentication algorithm
    // The two mappings part ways for RSA: rsa-sha2-512 signs under its own name, but its key blob
    // is ssh-rsa. With the certificate suffix, the format keeps the suffix and the signature name
    // drops it.
    std::string key_format;  // KeyFormatForAlgorithm
    std::string signature;   // SignatureAlgorithmFor
  };
  const std::string c = std::string(kCertSuffix);
  // Unknown names come back unchanged from both mappings. So ssh-ed448 with the suffix keeps it
  // even as a signature name, unlike ssh-ed25519, and the bare suffix and the empty string map to
  // themselves.
  const Case cases[] = {
      {"ssh-ed25519", true, true, true, "ssh-ed25519", "ssh-ed25519"},
      {"ecdsa-sha2-nistp384", true, true, true, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"rsa-sha2-256", false, false, true, "ssh-rsa", "rsa-sha2-256"},
      {"rsa-sha2-512", false, false, true, "ssh-rsa", "rsa-sha2-512"},
      {"ssh-rsa", true, true, false, "ssh-rsa", "ssh-rsa"},
      {"ssh-dss", true, true, false, "ssh-dss", "ssh-dss"},
      {"ssh-ed25519" + c, false, true, true, "ssh-ed25519" + c, "ssh-ed25519"},
      {"ecdsa-sha2-nistp521" + c, false, true, true, "ecdsa-sha2-nistp521" + c, "ecdsa-sha2-nistp521"},
      {"rsa-sha2-512" + c, false, false, true, "ssh-rsa" + c, "rsa-sha2-512"},
      {"ssh-rsa" + c, false, true, false, "ssh-rsa" + c, "ssh-rsa"},
      {"ssh-dss" + c, false, true, false, "ssh-dss" + c, "ssh-dss"},
      {"ssh-ed448", false, false, false, "ssh-ed448", "ssh-ed448"},
      {"ssh-ed448" + c, false, false, false, "ssh-ed448" + c, "ssh-ed448" + c},
      {c, false, false, false, c, c},
      {"", false, false, false, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(IsPlainKeyType(k.name), k.plain_key_type);
    EXPECT_EQ(IsKeyTypeName(k.name), k.key_type);
    EXPECT_EQ(IsAcceptedAlgorithm(k.name), k.accepted);
    EXPECT_EQ(KeyFormatForAlgorithm(k.name), k.key_format);
    EXPECT_EQ(SignatureAlgorithmFor(k.name), k.signature);
  }
}

TEST(AlgorithmNamesTest, ListsInPreferenceOrder) {
  const std::vector<std::string> plain = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                          "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
  EXPECT_EQ(AcceptedSignatureAlgorithms(), plain);
  std::vector<std::string> host_keys;
  // Certificate forms come first, in the same order as the plain names that follow: six and six,
  // so the plain ssh-ed25519 is seventh.
  for (const auto& p : plain) host_keys.push_back(p + std::string(kCertSuffix));
  host_keys.insert(host_keys.end(), plain.begin(), plain.end());
  EXPECT_EQ(HostKeyAlgorithms(), host_keys);
}

}  // namespace
}  // namespace ssh::keys
