/*
 * Switches a Tuya cloud device with two signed HTTP requests per command: a GET for an access
 * token, then a POST of the switch command that carries that token. tuyaSign signs each request as
 * an upper-case hex HMAC-SHA256 under the configured secret, over the client id, the token (empty
 * for the token request), the timestamp and a string of the method, the lower-case hex SHA-256 of
 * the body and the path. Answers are parsed as JSON; a parse error drops any quote of the body,
 * and an answer whose success is not true becomes a device refusal in the cloud's own words or a
 * fallback.
 */
#include "light/tuya.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/platform/light_bridge.h"
#include "light/http_client.h"
#include "light/light_config.h"

namespace kivora::light {

namespace {

std::string hex(const unsigned char* data, size_t size, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0x3A gives "3a", or "3A" when upper.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

// Parses an answer of the cloud; the error names the fault without echoing
// the body.
Result<Json> parseAnswer(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const std::exception& e) {
    std::string what = e.what();
    // The library's text may quote what it last read, which is part of the body; everything from
    // there on is dropped.
    auto lastRead = what.find("; last read:");
    if (lastRead != std::string::npos) what.erase(lastRead);
    auto tag = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    return fail("error decoding response body: " + what);
  }
}

// The answer's own message when `success` is not true (the fallback when it
// gives none, so a refusal is never reported without words).
std::optional<std::string> rejection(const Json& answer, const char* fallback) {
  // `success` must be the boolean true; a string "true" or the number 1 counts as a refusal.
  auto success = answer.is_object() ? answer.find("success") : answer.end();
  if (answer.is_object() && success != answer.end() && success->is_boolean() && success->get<bool>())
    return std::nullopt;
  if (answer.is_object()) {
    auto msg = answer.find("msg");
    // An empty msg falls through to the fallback, so a refusal always has words.
    if (msg != answer.end() && msg->is_string() && !msg->get_ref<const std::string&>().empty())
      return msg->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

Result<TuyaConfig> readTuyaConfig(const Json& config, bool on, const LightSettings& settings) {
  return readTuyaConfig(config, on, std::string_view(settings.tuyaBaseUrl));
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty body is hashed too, as the token request's string to sign needs.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length, false);
}

std::string hmacSha256Hex(const std::string& secret, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex(digest, length, true);
}

std::string tuyaStringToSign(const std::string& method, const std::string& body, const std::string& path) {
  // The empty line between the body hash and the path is part of the signed text.
  return method + "\n" + sha256Hex(body) + "\n\n" + path;
}

std::string tuyaSign(const TuyaConfig& config, const std::string& accessToken, const std::string& timestamp,
                     const std::string& method, const std::string& body, const std::string& path) {
  // The order is client id, token, timestamp, then the string to sign; the token request passes an
  // empty token.
  return hmacSha256Hex(config.secret,
                       config.clientId + accessToken + timestamp + tuyaStringToSign(method, body, path));
}

Result<std::string> readTuyaTokenAnswer(const std::string& body) {
  auto answer = parseAnswer(body);
  if (!answer) return answer.takeError();
  if (auto rejected = rejection(*answer, "Tuya authentication failed"))
    return fail(light_fault::kDeviceRefused, *rejected);
  auto result = answer->find("result");
  // A missing result and a missing token give the same message.
  if (result == answer->end() || !result->is_object()) return fail("Tuya response missing access_token");
  auto token = result->find("access_token");
  if (token == result->end() || !token->is_string()) return fail("Tuya response missing access_token");
  return token->get<std::string>();
}

Status readTuyaCommandAnswer(const std::string& body) {
  auto answer = parseAnswer(body);
  if (!answer) return answer.takeError();
  if (auto rejected = rejection(*answer, "Tuya command rejected")) return fail(light_fault::kDeviceRefused, *rejected);
  return okStatus();
}

Status runTuya(const TuyaConfig& config, const LightSettings& settings) {
  // The token of this one command.
  std::string token;
  {
    // The same timestamp goes into the "t" header and the signature, so both describe one instant.
    const std::string timestamp = unixMillis();
    HttpRequest request;
    request.method = "GET";
    request.url = config.baseUrl + kTuyaTokenPath;
    request.readBody = true;
    request.timeoutMillis = settings.networkTimeoutMillis;
    request.headers = {{"client_id", config.clientId},
                       {"sign", tuyaSign(config, "", timestamp, "GET", "", kTuyaTokenPath)},
                       {"t", timestamp},
                       {"sign_method", "HMAC-SHA256"}};
    auto response = sendHttpRequest(request);
    if (!response) return response.takeError();
    // A status outside 200 to 299 is reported before the body is read as JSON.
    if (response->status < 200 || response->status > 299)
      return fail(light_fault::kHttpStatus, "Tuya auth HTTP " + statusText(response->status));
    auto accessToken = readTuyaTokenAnswer(response->body);
    if (!accessToken) return accessToken.takeError();
    token = std::move(accessToken).value();
  }

  // The signed path must be the one appended to the base URL, or the signature covers a different
  // request.
  const std::string path = "/v1.0/devices/" + config.deviceId + "/commands";
  const std::string body = tuyaCommandBody(config.switchCode, config.on);
  const std::string timestamp = unixMillis();
  HttpRequest request;
  request.method = "POST";
  request.url = config.baseUrl + path;
  request.body = body;
  request.readBody = true;
  request.timeoutMillis = settings.networkTimeoutMillis;
  request.headers = {{"client_id", config.clientId},
                     {"access_token", token},
                     {"sign", tuyaSign(config, token, timestamp, "POST", body, path)},
                     {"t", timestamp},
                     {"sign_method", "HMAC-SHA256"},
                     {"Content-Type", "application/json"}};
  auto response = sendHttpRequest(request);
  if (!response) return response.takeError();
  if (response->status < 200 || response->status > 299)
    return fail(light_fault::kHttpStatus, "Tuya command HTTP " + statusText(response->status));
  return readTuyaCommandAnswer(response->body);
}

Status switchTuya(const Json& config, bool on, const LightSettings& settings) {
  auto tuya = readTuyaConfig(config, on, settings);
  // A configuration error returns before any request is sent.
  if (!tuya) return tuya.takeError();
  return runTuya(*tuya, settings);
}

}  // namespace kivora::light
