/*
 * Keeps the list of paired tablets in a key-value record and answers which tablet holds a device
 * token. load() reads the record into entries_ and sets loaded_. pair, seen and revoke each build
 * a changed copy of the entries, write it through save, and replace entries_ only once that write
 * succeeded, so memory never runs ahead of the record. save refuses while loaded_ is false, which
 * keeps an unreadable record from being overwritten. The free functions name a tablet from its
 * user agent, read a cookie from a Cookie header and build the Set-Cookie value.
 */
#include "host/serve/paired_tablets.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "light/tuya.h"  // sha256Hex

namespace kivora::serve {

Json PairedTablet::toJson() const {
  return Json{{"id", id}, {"name", name}, {"pairedAt", pairedAt}, {"lastSeen", lastSeen}};
}

// Two hex digits per byte, high nibble first: a byte 0xa7 gives 'a' then '7', so 32 bytes make 64
// digits.
std::string randomHex(Random& random, size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  random.fill(raw.data(), raw.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (uint8_t b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {

// 32 random bytes give the 64-digit device token; 8 give the 16-digit id.
constexpr size_t kDeviceTokenBytes = 32;
constexpr size_t kIdBytes = 8;

// The length check comes first because CRYPTO_memcmp compares equal lengths only; its time does
// not depend on where the strings differ.
bool sameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Status PairedTablets::load() {
  entries_.clear();
  // Cleared first, so a failed read leaves save refusing even after an earlier load succeeded.
  loaded_ = false;
  const auto text = store_.get(kTabletsKey);
  // No record yet means an empty list that may be written.
  if (!text) {
    loaded_ = true;
    return okStatus();
  }
  // Parsed without exceptions: bad JSON yields a discarded value, which is not an object and falls
  // to the error below.
  const Json record = Json::parse(*text, nullptr, false);
  const Json* list = nullptr;
  if (record.is_object() && record.contains("state") && record["state"].is_object() &&
      record["state"].contains("tablets") && record["state"]["tablets"].is_array())
    list = &record["state"]["tablets"];
  if (!list) return fail(std::string("the record ") + kTabletsKey + " cannot be read; move it away to start afresh");
  std::vector<Entry> entries;
  for (const Json& t : *list) {
    auto id = stringMember(t, "id"), hash = stringMember(t, "tokenHash");
    // Each entry needs an id and a 64-digit hash, the length of a hex SHA-256; the other fields
    // default to empty. One bad entry rejects the whole record.
    if (!id || !hash || hash->size() != 64)
      return fail(std::string("the record ") + kTabletsKey + " holds a tablet that cannot be read");
    entries.push_back({PairedTablet{*id, stringMember(t, "name").value_or(""), stringMember(t, "pairedAt").value_or(""),
                                    stringMember(t, "lastSeen").value_or("")},
                       *hash});
  }
  // entries_ changes only after every entry was read.
  entries_ = std::move(entries);
  loaded_ = true;
  return okStatus();
}

Status PairedTablets::save(const std::vector<Entry>& entries) {
  if (!loaded_) return fail(std::string("the record ") + kTabletsKey + " was not read; it is left as it is");
  Json list = Json::array();
  for (const Entry& e : entries) {
    Json t = e.tablet.toJson();
    t["tokenHash"] = e.tokenHash;
    list.push_back(std::move(t));
  }
  // The same shape load reads back, with version 0.
  return store_.set(kTabletsKey, dumpSafe(Json{{"state", Json{{"tablets", std::move(list)}}}, {"version", 0}}));
}

Result<PairedTablets::Paired> PairedTablets::pair(std::string_view userAgent, const std::string& nowIso) {
  Paired paired;
  paired.deviceToken = randomHex(random_, kDeviceTokenBytes);
  paired.tablet = PairedTablet{randomHex(random_, kIdBytes), tabletName(userAgent), nowIso, nowIso};
  std::vector<Entry> next = entries_;
  next.push_back({paired.tablet, light::sha256Hex(paired.deviceToken)});
  // If the write fails, the tablet is not paired and the new token is never returned.
  if (auto s = save(next); !s) return s.takeError();
  entries_ = std::move(next);
  return paired;
}

std::optional<PairedTablet> PairedTablets::find(std::string_view deviceToken) const {
  // An empty token is refused before hashing.
  if (deviceToken.empty()) return std::nullopt;
  const std::string hash = light::sha256Hex(std::string(deviceToken));
  std::optional<PairedTablet> found;
  // Every entry is compared, in time independent of which matches.
  for (const Entry& e : entries_)
    if (sameHex(e.tokenHash, hash)) found = e.tablet;
  return found;
}

Status PairedTablets::seen(const std::string& id, const std::string& nowIso) {
  std::vector<Entry> next = entries_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Entry& e) { return e.tablet.id == id; });
  // An unknown id is no error and writes nothing.
  if (it == next.end()) return okStatus();
  it->tablet.lastSeen = nowIso;
  if (auto s = save(next); !s) return s;
  entries_ = std::move(next);
  return okStatus();
}

Result<bool> PairedTablets::revoke(const std::string& id) {
  std::vector<Entry> next = entries_;
  // remove_if moves the kept entries forward and returns the start of the removed tail, so gone ==
  // end means no id matched.
  const auto gone = std::remove_if(next.begin(), next.end(), [&](const Entry& e) { return e.tablet.id == id; });
  if (gone == next.end()) return false;
  next.erase(gone, next.end());
  if (auto s = save(next); !s) return s.takeError();
  entries_ = std::move(next);
  return true;
}

std::vector<PairedTablet> PairedTablets::list() const {
  std::vector<PairedTablet> out;
  for (const Entry& e : entries_) out.push_back(e.tablet);
  return out;
}

std::string tabletName(std::string_view ua) {
  auto has = [&](std::string_view s) { return ua.find(s) != std::string_view::npos; };
  // Order matters: every Chromium names Safari too, Edge and Opera name Chrome.
  std::string browser;
  if (has("Firefox/") || has("FxiOS/"))
    browser = "Firefox";
  else if (has("Edg/") || has("EdgA/") || has("EdgiOS/"))
    browser = "Edge";
  else if (has("OPR/"))
    browser = "Opera";
  else if (has("YaBrowser/"))
    browser = "Yandex Browser";
  else if (has("SamsungBrowser/"))
    browser = "Samsung Internet";
  else if (has("Chrome/") || has("CriOS/") || has("Chromium/"))
    browser = "Chrome";
  else if (has("Safari/"))
    browser = "Safari";
  // Android is tested before Linux because Android agents also name Linux, as the test's Chrome on
  // Android agent does.
  std::string system;
  if (has("iPad"))
    system = "iPad";
  else if (has("iPhone"))
    system = "iPhone";
  else if (has("Android"))
    system = "Android";
  else if (has("CrOS"))
    system = "ChromeOS";
  else if (has("Windows"))
    system = "Windows";
  else if (has("Macintosh"))
    system = "macOS";
  else if (has("Linux"))
    system = "Linux";
  if (!browser.empty() && !system.empty()) return browser + " on " + system;
  // With only one of the two known, that one alone, such as "Firefox" or "Android".
  if (!browser.empty() || !system.empty()) return browser + system;
  std::string plain;
  for (char c : ua) {
    if (plain.size() >= kTabletNameMax) break;
    // Keeps printable ASCII only: control characters, DEL and every byte of a multi-byte character
    // are dropped, and at most kTabletNameMax characters are kept.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && static_cast<unsigned char>(c) < 0x80) plain.push_back(c);
  }
  // An agent with nothing printable in it is called Tablet.
  return plain.empty() ? "Tablet" : plain;
}

// Walks the header one ;-separated pair at a time, trimming spaces before the name and after the
// value. Names compare whole, so a prefixed or shortened name does not match; the first match
// wins, and a pair without = is skipped.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    // The last pair was checked; no match gives an empty string.
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

std::string tabletCookie(const std::string& deviceToken) {
  // Max-Age is kTabletCookieSeconds, written as a plain number of seconds.
  return std::string(kTabletCookie) + "=" + deviceToken + "; Path=/; Max-Age=" + std::to_string(kTabletCookieSeconds) +
         "; Secure; HttpOnly; SameSite=Strict";
}

}  // namespace kivora::serve
