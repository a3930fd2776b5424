// Access tokens, refresh tokens and the signing key.
//
// An access token is a JWT (HS256): base64url header, claims and HMAC-SHA256
// signature, joined by dots. Claims: `sub` user id, `bid` business id, `role`,
// `iat` and `exp` in Unix seconds. The key is 32 random bytes made at first
// start and kept in the data folder, readable by the service's user only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/random.h"
#include "core/util/result.h"

namespace kivora::cloud {

inline constexpr int64_t kAccessTokenLifetimeMillis = 15 * 60 * 1000;
inline constexpr int64_t kRefreshTokenLifetimeMillis = 30LL * 24 * 60 * 60 * 1000;
// How long the refresh token just spent is still taken for the same renewal:
// long enough for a device whose answer was lost on the way to send it again
// (its renewal times out after 10 s and is retried within 15 s), short
// enough that a copied token is of no use for long.
inline constexpr int64_t kRefreshReplayGraceMillis = 60 * 1000;

struct AccessClaims {
  std::string userId;
  std::string businessId;
  std::string role;
  int64_t expiresAtSeconds = 0;
};

std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
std::string sha256Hex(std::string_view bytes);
// Constant-time comparison of two byte strings.
bool sameBytes(std::string_view a, std::string_view b);

class AccessTokens {
 public:
  explicit AccessTokens(std::string key) : key_(std::move(key)) {}
  std::string issue(const AccessClaims& claims) const;
  // The claims of a token signed with this key and not yet expired at
  // `nowMillis`; nullopt for anything else.
  std::optional<AccessClaims> verify(std::string_view token, int64_t nowMillis) const;

  // The refresh token that replaces `refreshToken`: base64url of an HMAC of
  // it under a key derived from the signing key. Renewing the same token
  // twice therefore gives the same successor, so an answer lost on the wire
  // can be given again without any token being stored in the clear.
  std::string successorOf(std::string_view refreshToken) const;

 private:
  std::string sign(std::string_view data) const;
  std::string key_;
};

// A new refresh token: 32 random bytes, base64url.
std::string newRefreshToken(Random& random);

// Reads the signing key at `path`, or makes a new one there (mode 0600) when
// the file does not exist. A key file of the wrong size is an error, never
// silently replaced (that would sign every device out).
Result<std::string> loadOrCreateKey(const std::string& path, Random& random);

}  // namespace kivora::cloud
