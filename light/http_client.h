// One HTTP request over libcurl for the HTTP relay and Tuya drivers: a fresh
// client per request, a total time limit, redirects followed up to a limit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace kivora::light {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header name and value pairs, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Without it the answer ends with its status line and headers: the body is
  // never read.
  bool readBody = false;
  int timeoutMillis = 5000;
  long maxRedirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends the request. Failures are the client's own text: "builder error" for
// a URL or header it cannot use, "error sending request for url ({url}): ..."
// for connection, TLS and time-out faults (the URL without any password).
Result<HttpResponse> sendHttpRequest(const HttpRequest& request);

// The standard reason phrase of a status code, "<unknown status code>" for a
// code without one.
const char* reasonPhrase(long status);
// The light_fault kind of a failed transfer (a libcurl code and the system's
// errno of the connection, 0 when none), empty when none fits.
const char* transferFaultCode(int curlCode, int osErrno);
// "{code} {reason}", as in "404 Not Found".
std::string statusText(long status);

// The URL with any password of its user part replaced by "***".
std::string redactUrl(const std::string& url);

}  // namespace kivora::light
