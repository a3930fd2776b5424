// The certificate a host serves tablets with over TLS: the hall's own (a
// certificate and key file it names), or one this program makes at first
// start and keeps beside the other records of the configuration directory.
//
// A made certificate is self-signed: EC P-256, its subject alternative name
// the address served, valid 825 days. Tablets cannot check it against an
// authority, so the host shows its SHA-256 fingerprint for the hall to
// compare with what the tablet's browser shows.
//
// Example:
//   FileKeyValueStore files(*configDir());
//   auto cert = loadOrMakeServerCertificate(files, "192.168.1.20", nowSeconds);
//   if (!cert) fail with cert.error();
//   ssl_context.use_certificate_chain(cert->certificatePem); ... cert->fingerprint
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/key_value_store.h"
#include "core/util/result.h"

namespace kivora::native {

// The records a made certificate and its key are kept in (user-only files).
inline constexpr const char* kCertificateKey = "kivora-billiard-tls-certificate";
inline constexpr const char* kPrivateKeyKey = "kivora-billiard-tls-key";
inline constexpr int kCertificateDays = 825;
// A kept certificate that ends sooner than this is made again at start, so it
// never runs out while serve runs.
inline constexpr int kCertificateRenewDays = 30;

struct ServerCertificate {
  std::string certificatePem;  // the leaf first, then any chain the hall gave
  std::string privateKeyPem;
  // SHA-256 of the leaf certificate's DER form, upper-case hex pairs joined
  // by colons ("AB:01:…"), the form browsers show.
  std::string fingerprint;
  // Why a certificate was made this start ("made … for 192.168.1.20"), or
  // empty when a kept or given one is used.
  std::string madeBecause;
};

// The kept certificate when it names `address` (an IP address) and does not
// end within kCertificateRenewDays of `nowSeconds`; otherwise a new one made
// for it and kept (the key written first; both records user-only). Fails only
// when a certificate cannot be made or kept, with one line saying which.
Result<ServerCertificate> loadOrMakeServerCertificate(KeyValueStore& store, const std::string& address,
                                                      int64_t nowSeconds);

// The hall's own certificate (PEM: the leaf, then its chain) and unencrypted
// private key (PEM). Refused with one line naming the file when a file cannot
// be read, holds no certificate or key, or the key is not the certificate's.
Result<ServerCertificate> loadGivenServerCertificate(const std::string& certificateFile, const std::string& keyFile);

// Makes a self-signed certificate for `address` valid from `nowSeconds` for
// `days` days. Exposed for the tests (an expired or another address's kept
// certificate).
Result<ServerCertificate> makeServerCertificate(const std::string& address, int64_t nowSeconds, int days);

// The fingerprint of the first certificate in `pem`, or an error.
Result<std::string> certificateFingerprint(const std::string& pem);

}  // namespace kivora::native
