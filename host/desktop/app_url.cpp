#include "host/desktop/app_url.h"

#include <array>
#include <cctype>

namespace kivora::desktop {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> appPath(std::string_view url) {
  constexpr std::string_view kOrigin = "kivora://app";
  if (!startsWithNoCase(url, kOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kOrigin.size());
  // "kivora://app.evil/..." or "kivora://app:80/" name another host.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest[0] != '/') return "/" + std::string(rest);
  return std::string(rest);
}

bool isExternalUrl(std::string_view url) {
  // Nothing that a handler could read as a second argument or a hidden part.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view scheme : kSchemes)
    if (startsWithNoCase(url, scheme) && url.size() > scheme.size()) return true;
  return false;
}

}  // namespace kivora::desktop
