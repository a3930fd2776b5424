// The certificate serve shows tablets: made once and kept user-only, made
// again only when the kept one no longer fits, or the hall's own pair of
// files. What was made is read back with the openssl command.
#include "native/server_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "native/native_platform.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

namespace kivora::native {
namespace {

using peers::TempDir;

// Seconds in one day, so the tests can step kNow by whole days.
constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'796'000'000;  // 30 November 2026

// The permission bits of `path` (masked to 0777), or 0 when stat fails, so a missing file fails
// the 0600 checks below instead of passing them.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The first load finds no kept records and makes a certificate; a later load within its term
// returns the same one without making another.
TEST(ServerCertificate, MadeOnceKeptUserOnlyAndReused) {
  TempDir dir;
  FileKeyValueStore files(dir.path());
  auto first = loadOrMakeServerCertificate(files, "127.0.0.2", kNow);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->madeBecause, "made a certificate for 127.0.0.2");
  EXPECT_EQ(modeOf(dir.file(kCertificateKey)), 0600u);
  EXPECT_EQ(modeOf(dir.file(kPrivateKeyKey)), 0600u);
  // A SHA-256 digest is 32 bytes, each shown as two hex digits with a colon between pairs: 32 * 3
  // - 1 = 95 characters.
  EXPECT_EQ(first->fingerprint.size(), 32u * 3 - 1);

  // What openssl reads in the kept file: the address, the curve, the term,
  // and the same fingerprint.
  auto text = peers::runCommand(
      {"openssl", "x509", "-in", dir.file(kCertificateKey), "-noout", "-text", "-fingerprint", "-sha256"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The subject alternative name must carry the address served, or a tablet's browser would reject
  // it for that address.
  EXPECT_NE(text.out.find("IP Address:127.0.0.2"), std::string::npos) << text.out;
  // prime256v1 is openssl's name for the P-256 curve.
  EXPECT_NE(text.out.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.out.find("Not After : Mar  4 00:53:20 2029 GMT"), std::string::npos) << text.out;  // 825 days on
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos);
  // The fingerprint the code computes must match openssl's over the kept file, since the hall
  // compares it with what browsers show.
  EXPECT_NE(text.out.find("Fingerprint=" + first->fingerprint), std::string::npos);

  // The next start (a year on) serves the same certificate.
  auto again = loadOrMakeServerCertificate(files, "127.0.0.2", kNow + 365 * kDay);
  // One year is 365 days, far from the 825-day term less the 30-day renewal window, so the kept
  // certificate is reused and madeBecause stays empty.
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->certificatePem, first->certificatePem);
  EXPECT_EQ(again->madeBecause, "");
}

// A kept certificate that does not fit this start is replaced, and says why.
TEST(ServerCertificate, MadeAgainWhenTheKeptOneNoLongerFits) {
  // `keep` writes records into a fresh store before the load; `because` is the madeBecause
  // expected afterwards; `name` labels a failing case.
  struct Case {
    const char* name;
    std::function<void(KeyValueStore&)> keep;
    std::string because;
  };
  const std::vector<Case> cases = {
      {"another address",
       [](KeyValueStore& s) {
         auto other = makeServerCertificate("10.0.0.7", kNow, kCertificateDays);
         ASSERT_TRUE(s.set(kCertificateKey, other->certificatePem).ok());
         ASSERT_TRUE(s.set(kPrivateKeyKey, other->privateKeyPem).ok());
       },
       "made a certificate for 127.0.0.2 (the kept one is for another address)"},
      {"ending within the month",
       [](KeyValueStore& s) {
         // Made 800 days before kNow and valid 825 days, it ends 25 days after kNow, inside the
         // 30-day renewal window.
         auto old = makeServerCertificate("127.0.0.2", kNow - 800 * kDay, kCertificateDays);
         ASSERT_TRUE(s.set(kCertificateKey, old->certificatePem).ok());
         ASSERT_TRUE(s.set(kPrivateKeyKey, old->privateKeyPem).ok());
       },
       "made a certificate for 127.0.0.2 (the kept one ends within 30 days)"},
      {"a key of another certificate",
       [](KeyValueStore& s) {
         // Two certificates for the same address: each has its own key, so the kept key does not
         // belong to the kept certificate.
         auto a = makeServerCertificate("127.0.0.2", kNow, kCertificateDays);
         auto b = makeServerCertificate("127.0.0.2", kNow, kCertificateDays);
         ASSERT_TRUE(s.set(kCertificateKey, a->certificatePem).ok());
         ASSERT_TRUE(s.set(kPrivateKeyKey, b->privateKeyPem).ok());
       },
       "made a certificate for 127.0.0.2 (the kept one could not be read)"},
      {"a damaged file",
       [](KeyValueStore& s) {
         // A PEM header with no valid body and an empty key record, so neither record parses.
         ASSERT_TRUE(s.set(kCertificateKey, "-----BEGIN CERTIFICATE-----\nnot base64\n").ok());
         ASSERT_TRUE(s.set(kPrivateKeyKey, "").ok());
       },
       "made a certificate for 127.0.0.2 (the kept one could not be read)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so records kept by one case cannot reach the next.
    TempDir dir;
    FileKeyValueStore files(dir.path());
    c.keep(files);
    // The record as kept before the load, so the load can be shown to have written a different
    // certificate.
    const std::string keptBefore = *files.get(kCertificateKey);
    auto cert = loadOrMakeServerCertificate(files, "127.0.0.2", kNow);
    ASSERT_TRUE(cert.ok()) << c.name << ": " << cert.error();
    EXPECT_EQ(cert->madeBecause, c.because) << c.name;
    EXPECT_NE(*files.get(kCertificateKey), keptBefore) << c.name;
    // Both records now hold what was returned, so the next start reuses the new pair.
    EXPECT_EQ(*files.get(kCertificateKey), cert->certificatePem) << c.name;
    EXPECT_EQ(*files.get(kPrivateKeyKey), cert->privateKeyPem) << c.name;
  }
}

TEST(ServerCertificate, OnlyAnIpAddressGetsOne) {
  TempDir dir;
  FileKeyValueStore files(dir.path());
  // A host name is refused before anything is made or kept.
  auto named = loadOrMakeServerCertificate(files, "hall.local", kNow);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "a certificate is made for an IP address, not hall.local");
  EXPECT_FALSE(files.get(kCertificateKey).has_value());
  // An IPv6 address is accepted as an IP address too.
  auto v6 = makeServerCertificate("fd00::20", kNow, kCertificateDays);
  ASSERT_TRUE(v6.ok()) << v6.error();
}

TEST(ServerCertificate, TheHallsOwnPairIsUsedAndABadOneRefusedByName) {
  TempDir dir;
  // A certificate and key pair made by the test peers, with the given subject alternative name.
  const peers::TestCertificates given = peers::makeTestCertificates(dir, "IP:192.168.1.20");
  auto used = loadGivenServerCertificate(given.serverCert, given.serverKey);
  ASSERT_TRUE(used.ok()) << used.error();
  auto openssl = peers::runCommand({"openssl", "x509", "-in", given.serverCert, "-noout", "-fingerprint", "-sha256"});
  EXPECT_NE(openssl.out.find("Fingerprint=" + used->fingerprint), std::string::npos) << openssl.out;

  // Another key, an encrypted key, text that is no key, a missing file.
  const std::string otherKey = dir.file("other.key");
  // A fresh P-256 key that belongs to no certificate.
  ASSERT_EQ(peers::runCommand(
                {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", otherKey})
                .exitCode,
            0);
  const std::string lockedKey = dir.file("locked.key");
  // The right key, but encrypted with a passphrase, which the loader does not accept.
  ASSERT_EQ(peers::runCommand(
                {"openssl", "pkey", "-in", given.serverKey, "-aes256", "-passout", "pass:secret", "-out", lockedKey})
                .exitCode,
            0);
  const std::string notAKey = dir.file("notes.txt");
  std::ofstream(notAKey) << "the key is in the office\n";
  // Each entry is a certificate file, a key file, and the exact error line expected, which names
  // the file at fault.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {given.serverCert, otherKey,
       "the key in " + otherKey + " does not belong to the certificate in " + given.serverCert},
      {given.serverCert, lockedKey, "no unencrypted PEM private key in " + lockedKey},
      {given.serverCert, notAKey, "no unencrypted PEM private key in " + notAKey},
      {notAKey, given.serverKey, "no PEM certificate in " + notAKey},
      {dir.file("missing.crt"), given.serverKey, "cannot read the certificate file " + dir.file("missing.crt")},
      {given.serverCert, dir.file("missing.key"), "cannot read the key file " + dir.file("missing.key")},
  };
  // Every refused pair must fail with exactly its line.
  for (const auto& [cert, key, text] : refused) {
    auto r = loadGivenServerCertificate(cert, key);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), text);
  }
}

}  // namespace
}  // namespace kivora::native
