#include "host/cli/config_command.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdio>

#include "host/cli/usage.h"
#include "native/native_platform.h"
#include "native/native_web_socket.h"

namespace kivora::cli {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

Result<std::string> checkServerAddress(const std::string& url) {
  if (url.empty()) return fail("the address is empty");
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return fail("the address must not contain spaces or control characters");
  const std::string start = lower(url.substr(0, 8));
  const bool https = start.rfind("https://", 0) == 0;
  if (!https && start.rfind("http://", 0) != 0) return fail("the address must start with https:// or http://");
  const size_t authorityStart = url.find("://") + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string authority =
      url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
  if (authority.find('@') != std::string::npos) return fail("the address must not carry a user name or password");
  if (url.find_first_of("?#") != std::string::npos)
    return fail("the address must not carry a query or fragment (the service's paths are appended to it)");
  // The live channel reaches the same host and port over WebSocket, so the
  // address must read as one for it too.
  auto parsed = native::parseWebSocketAddress((https ? "wss" : "ws") + url.substr(url.find("://")));
  if (!parsed) return fail("the address needs a host and, if given, a port from 1 to 65535");
  if (!https && !isLoopback(parsed->host))
    return fail("plain http:// is accepted only for this machine (localhost, 127.0.0.1, ::1); use https:// for " +
                parsed->host);
  std::string stored = url;
  while (stored.size() > authorityStart + authority.size() && stored.back() == '/') stored.pop_back();
  return stored;
}

int configCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "server" || args.size() > 2) return usageError();
  auto dir = native::configDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  native::FileKeyValueStore store(*dir);
  if (args.size() == 1) {
    auto value = store.get(kServerKey);
    if (!value) {
      std::fprintf(stderr, "%s is not set: the built-in service address applies\n", kServerKey);
      return 0;
    }
    std::printf("%s\n", value->c_str());
    return 0;
  }
  if (args[1] == "--clear") {
    if (auto removed = store.remove(kServerKey); !removed) {
      std::fprintf(stderr, "config server: %s\n", removed.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "%s cleared: the built-in service address applies from the next start\n", kServerKey);
    return 0;
  }
  if (args[1].rfind("--", 0) == 0) return usageError();
  auto address = checkServerAddress(args[1]);
  if (!address) {
    std::fprintf(stderr, "config server: %s\n", address.error().c_str());
    return 2;
  }
  if (auto written = store.set(kServerKey, *address); !written) {
    std::fprintf(stderr, "config server: %s\n", written.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s set to %s: it takes effect at the next start\n", kServerKey, address->c_str());
  return 0;
}

}  // namespace kivora::cli
