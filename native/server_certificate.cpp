/*
 * Gives the native server its TLS identity: a self-signed EC P-256 certificate made for one IP
 * address, or a certificate and key read from given files, each with its SHA-256 fingerprint.
 * loadOrMakeServerCertificate reuses the pair kept in a KeyValueStore while it still fits the
 * address and is valid long enough; otherwise it makes a new pair, stores it and records why.
 * Every public function clears OpenSSL's error queue on exit, and OpenSSL objects are owned by
 * unique_ptrs with matching free functions.
 */
#include "native/server_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace kivora::native {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so every early return frees what was
// allocated.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using AsnStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// The BIO reads text's bytes in place, so text must outlive it; each caller keeps the string alive
// for the whole use.
BioPtr memoryOf(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The bytes are copied into a string before the BIO is freed; a BIO with nothing written yields an
// empty string.
std::string textOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Yields null when no BIO could be made or no PEM certificate is found; only the first certificate
// in the text is read.
X509Ptr readCertificate(const std::string& pem) {
  auto bio = memoryOf(pem);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// An empty pass phrase: an encrypted key is refused rather than prompted for.
int noPassphrase(char*, int, int, void*) { return 0; }

KeyPtr readPrivateKey(const std::string& pem) {
  auto bio = memoryOf(pem);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

// Hex pairs joined by colons: a first byte 0xAB gives "AB:", and SHA-256's 32 bytes give 95
// characters. An empty result means the digest failed.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Whether the certificate's alternative names hold this IP address.
bool namesAddress(X509* cert, const std::string& address) {
  AsnStringPtr wanted(a2i_IPADDRESS(address.c_str()));
  if (!wanted) return false;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_IPADD && ASN1_OCTET_STRING_cmp(name->d.iPAddress, wanted.get()) == 0) return true;
  }
  return false;
}

// Subject and issuer are both the certificate itself. The "hash" subject key identifier is
// computed from its public key, so the key must be set first.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Reads the whole file as bytes; a file that cannot be opened or fails while reading gives a
// message naming it.
Result<std::string> readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the " + std::string(what) + " file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read the " + std::string(what) + " file " + path);
  return text.str();
}

// What a failed read or check left on OpenSSL's error queue must not be
// taken for the failure of a later, unrelated TLS call on this thread.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

}  // namespace

// An empty fingerprint is turned into an error rather than returned.
Result<std::string> certificateFingerprint(const std::string& pem) {
  ClearErrorsOnExit clearErrors;
  X509Ptr cert = readCertificate(pem);
  if (!cert) return fail("no PEM certificate");
  std::string fingerprint = fingerprintOf(cert.get());
  if (fingerprint.empty()) return fail("cannot take the certificate's fingerprint");
  return fingerprint;
}

// Only IP addresses are accepted: a2i_IPADDRESS fails on host names.
Result<ServerCertificate> makeServerCertificate(const std::string& address, int64_t nowSeconds, int days) {
  ClearErrorsOnExit clearErrors;
  if (AsnStringPtr(a2i_IPADDRESS(address.c_str())) == nullptr)
    return fail("a certificate is made for an IP address, not " + address);
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return fail("cannot make a key for the certificate");

  // A random serial, so two certificates this program made never share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("cannot make the certificate's serial number");
  serial[0] &= 0x7f;  // positive
  BnPtr serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  const std::string commonName = "kivora-billiard " + address;
  const time_t now = static_cast<time_t>(nowSeconds);
  // Version value 2 means X.509 v3, which extensions require. notAfter is now plus days.
  bool ok = serialNumber && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, days, 0) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  // Issuer and subject are the same name, and the key signs its own certificate.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1;
  // The subjectAltName "IP:<address>" is what clients check the address against. Signing comes
  // last because the signature covers everything added before it.
  ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
       addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
       addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
       addExtension(cert.get(), NID_subject_alt_name, ("IP:" + address).c_str()) &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail("cannot make the certificate for " + address);

  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("cannot write the certificate for " + address);
  // The key is written as unencrypted PEM. madeBecause is left empty here; the caller fills it in.
  return ServerCertificate{textOf(certOut.get()), textOf(keyOut.get()), fingerprintOf(cert.get()), {}};
}

// A kept pair is reused only if both parts parse, the key matches the certificate, the certificate
// names this address, and notAfter falls after the renewal deadline. Otherwise a new pair is made,
// and why records the reason.
Result<ServerCertificate> loadOrMakeServerCertificate(KeyValueStore& store, const std::string& address,
                                                      int64_t nowSeconds) {
  ClearErrorsOnExit clearErrors;
  std::string why = "made a certificate for " + address;
  const auto certPem = store.get(kCertificateKey);
  const auto keyPem = store.get(kPrivateKeyKey);
  if (certPem && keyPem) {
    X509Ptr cert = readCertificate(*certPem);
    KeyPtr key = readPrivateKey(*keyPem);
    // For example, with kCertificateRenewDays at 30, renewBy is nowSeconds plus 2,592,000. A
    // certificate ending at or before that moment is replaced, as is one whose time X509_cmp_time
    // cannot compare, since that also returns 0.
    time_t renewBy = static_cast<time_t>(nowSeconds) + static_cast<time_t>(kCertificateRenewDays) * 86400;
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1)
      why += " (the kept one could not be read)";
    else if (!namesAddress(cert.get(), address))
      why += " (the kept one is for another address)";
    else if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renewBy) <= 0)
      why += " (the kept one ends within " + std::to_string(kCertificateRenewDays) + " days)";
    else
      return ServerCertificate{*certPem, *keyPem, fingerprintOf(cert.get()), {}};
  }
  auto made = makeServerCertificate(address, nowSeconds, kCertificateDays);
  if (!made) return made;
  // The key first: a certificate is never kept without the key it needs.
  if (auto s = store.set(kPrivateKeyKey, made->privateKeyPem); !s) return fail("cannot keep the TLS key: " + s.error());
  if (auto s = store.set(kCertificateKey, made->certificatePem); !s)
    return fail("cannot keep the TLS certificate: " + s.error());
  // Only a newly made certificate carries a reason; a reused one leaves madeBecause empty.
  made->madeBecause = why;
  return made;
}

// The files' texts are returned as read. An encrypted key is refused because noPassphrase supplies
// no pass phrase.
Result<ServerCertificate> loadGivenServerCertificate(const std::string& certificateFile, const std::string& keyFile) {
  ClearErrorsOnExit clearErrors;
  auto certPem = readFile(certificateFile, "certificate");
  if (!certPem) return certPem.takeError();
  auto keyPem = readFile(keyFile, "key");
  if (!keyPem) return keyPem.takeError();
  X509Ptr cert = readCertificate(*certPem);
  if (!cert) return fail("no PEM certificate in " + certificateFile);
  KeyPtr key = readPrivateKey(*keyPem);
  if (!key) return fail("no unencrypted PEM private key in " + keyFile);
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("the key in " + keyFile + " does not belong to the certificate in " + certificateFile);
  return ServerCertificate{*certPem, *keyPem, fingerprintOf(cert.get()), {}};
}

}  // namespace kivora::native
