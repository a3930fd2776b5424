/*
 * Issues and checks HS256 access tokens in the JWT layout, derives successors of refresh tokens,
 * and loads or creates the 32-byte signing key, all over an unpadded base64url codec. A token is a
 * header, claims and an HMAC-SHA256 signature, each in base64url and joined by dots. verify
 * recomputes the signature over the first two parts before it reads any claim. successorOf signs
 * with a key derived from the same signing key.
 */
#include "server/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/json.h"

namespace kivora::cloud {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kKeyBytes = 32;

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Lowercase hex with two digits per byte, high nibble first: 0xa7 becomes "a7".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    // Bits enter acc 8 at a time and leave 6 at a time. acc wraps as an unsigned value, but the
    // masks read only its low bits.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Leftover bits are padded with zeros and no '=' is added. For "f" (0x66), the top six bits give
  // 'Z', then the remaining bits 10 become 100000 and give 'g', so the result is "Zg".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A length of 4k+1 leaves a final character holding only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so every token has exactly one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // With the check above, "Zg" decodes to "f", while "Zh", whose last four bits are 0001, is
  // rejected.
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

bool sameBytes(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; unequal lengths return false
  // before any comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string AccessTokens::sign(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The 32-byte HMAC-SHA256 becomes 43 base64url characters.
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string AccessTokens::issue(const AccessClaims& claims) const {
  static const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  Json body = {{"sub", claims.userId},
               {"bid", claims.businessId},
               {"role", claims.role},
               {"iat", claims.expiresAtSeconds - kAccessTokenLifetimeMillis / 1000},
               {"exp", claims.expiresAtSeconds}};
  std::string data = header + "." + base64UrlEncode(body.dump());
  // The signature covers "header.claims" exactly as encoded, so verify can check it on the raw
  // text.
  return data + "." + sign(data);
}

std::optional<AccessClaims> AccessTokens::verify(std::string_view token, int64_t nowMillis) const {
  if (token.size() > 4096) return std::nullopt;
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required; fewer or more reject the token before any signing work.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view data = token.substr(0, second);
  if (!sameBytes(sign(data), token.substr(second + 1))) return std::nullopt;
  // Signed by us, so the header is ours; only the claims need reading.
  auto body = base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!body) return std::nullopt;
  Json claims = Json::parse(*body, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string() || !claims.contains("bid") ||
      !claims["bid"].is_string() || !claims.contains("exp") || !claims["exp"].is_number_integer())
    return std::nullopt;
  AccessClaims out;
  out.userId = claims["sub"].get<std::string>();
  out.businessId = claims["bid"].get<std::string>();
  out.role = claims.value("role", std::string());
  out.expiresAtSeconds = claims["exp"].get<int64_t>();
  // Expiry is inclusive: with exp 100 and now at 100000 ms, the token is already rejected.
  if (out.expiresAtSeconds * 1000 <= nowMillis) return std::nullopt;
  return out;
}

std::string AccessTokens::successorOf(std::string_view refreshToken) const {
  // A key of its own (derived once per call; cheap), so no successor can ever
  // pass for an access token's signature.
  static constexpr std::string_view kLabel = "kivora-cloud refresh successor v1";
  unsigned char subkey[EVP_MAX_MD_SIZE];
  unsigned int subkeyLen = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(kLabel.data()),
       kLabel.size(), subkey, &subkeyLen);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Keying on the subkey over the refresh token means the same refresh token and signing key
  // always give the same successor.
  HMAC(EVP_sha256(), subkey, static_cast<int>(subkeyLen), reinterpret_cast<const unsigned char*>(refreshToken.data()),
       refreshToken.size(), mac, &len);
  OPENSSL_cleanse(subkey, sizeof subkey);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string newRefreshToken(Random& random) {
  std::string bytes(32, '\0');
  random.fill(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  // 32 random bytes give a 43-character token.
  return base64UrlEncode(bytes);
}

Result<std::string> loadOrCreateKey(const std::string& path, Random& random) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte more than a key is read so that a longer file is caught: n is then 33 and the check
    // fails, as it does for a shorter file.
    std::string key(kKeyBytes + 1, '\0');
    const ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeyBytes))
      return fail("the signing key " + path + " is damaged (expected " + std::to_string(kKeyBytes) + " bytes)");
    key.resize(kKeyBytes);
    return key;
  }
  // Only a missing file leads to a new key; any other open failure is reported.
  if (errno != ENOENT) return fail("cannot read the signing key " + path + ": " + std::strerror(errno));
  std::string key(kKeyBytes, '\0');
  random.fill(reinterpret_cast<uint8_t*>(key.data()), key.size());
  // Written beside its final name and renamed, so a crash never leaves half a key.
  const std::string temp = path + ".tmp";
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create the signing key " + path + ": " + std::strerror(errno));
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // On a failed write, fsync or rename, the temporary file is removed and an error is returned
  // instead of a key that is not on disk.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write the signing key " + path + ": " + std::strerror(errno));
  }
  return key;
}

}  // namespace kivora::cloud
