// The tablets paired with serve over TLS. A tablet pairs once, by opening
// the pairing address serve prints (its per-run pairing token); it is then
// given a device token of its own in a cookie the page's scripts cannot read,
// and the bridge lets it in by that token from then on, across restarts.
//
// Only a SHA-256 of each device token is kept, in the record
// "kivora-billiard-tablets" ({state: {tablets: [...]}, version: 0}, a
// user-only file written atomically), so the record alone lets nobody in.
//
// Single-threaded: every call runs on serve's core thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/key_value_store.h"
#include "core/platform/random.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::serve {

inline constexpr const char* kTabletsKey = "kivora-billiard-tablets";
// The device token's cookie. The __Host- prefix makes the browser keep it only
// when it is Secure, for this host alone and the whole site.
inline constexpr const char* kTabletCookie = "__Host-kivora-tablet";
// The longest lifetime browsers grant a cookie (400 days); renewed on every
// bridge connection, so only a tablet left unused that long pairs again.
inline constexpr int64_t kTabletCookieSeconds = 400LL * 24 * 60 * 60;
// A name longer than this (from an odd user agent) is cut.
inline constexpr size_t kTabletNameMax = 80;

struct PairedTablet {
  std::string id;        // 16 hex digits, how the settings name it to revoke
  std::string name;      // from the browser's user agent ("Chrome on Android")
  std::string pairedAt;  // ISO 8601 UTC instants
  std::string lastSeen;
  Json toJson() const;  // {id, name, pairedAt, lastSeen}: what the settings list
};

class PairedTablets {
 public:
  // `store` and `random` outlive this.
  PairedTablets(KeyValueStore& store, Random& random) : store_(store), random_(random) {}

  // Reads the kept list. A record that cannot be read is an error naming it,
  // and the list stays empty and unwritten (so it is not overwritten).
  Status load();

  struct Paired {
    PairedTablet tablet;
    std::string deviceToken;  // for the tablet's cookie only; never kept here
  };
  // A new tablet paired now, kept before it is answered.
  Result<Paired> pair(std::string_view userAgent, const std::string& nowIso);

  // The paired tablet holding `deviceToken`, or none.
  std::optional<PairedTablet> find(std::string_view deviceToken) const;
  // Notes that the tablet connected now (kept).
  Status seen(const std::string& id, const std::string& nowIso);
  // Forgets the tablet: its token is refused from now on. False when no
  // tablet has this id.
  Result<bool> revoke(const std::string& id);

  std::vector<PairedTablet> list() const;

 private:
  struct Entry {
    PairedTablet tablet;
    std::string tokenHash;  // lower-case hex SHA-256 of the device token
  };
  Status save(const std::vector<Entry>& entries);
  bool loaded_ = false;
  KeyValueStore& store_;
  Random& random_;
  std::vector<Entry> entries_;
};

// `bytes` random bytes as lower-case hex.
std::string randomHex(Random& random, size_t bytes);

// A short name for a tablet from its browser's user agent: the browser and
// the system ("Chrome on Android", "Safari on iPad"), or the agent itself cut
// to kTabletNameMax without control characters when neither is known.
std::string tabletName(std::string_view userAgent);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// The Set-Cookie value that hands a tablet its device token.
std::string tabletCookie(const std::string& deviceToken);

}  // namespace kivora::serve
