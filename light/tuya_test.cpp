/*
 * Tests the Tuya driver against a loopback HTTP peer that plays the cloud. TuyaCloud recomputes
 * every signature with OpenSSL directly and records each mismatch in `faults` instead of failing
 * on the peer's thread. Each test reads those faults under the cloud's mutex at the end. The tests
 * cover the configuration rules, the string to sign and the command body, a full
 * token-then-command exchange through the CLI and through switchTuya, and the error text for each
 * kind of refusal or broken answer.
 */
#include "light/tuya.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include "tests/peers/cli_runner.h"
#include "tests/peers/http_peer.h"

namespace kivora::light {
namespace {

using peers::HttpAnswer;
using peers::HttpExchange;
using peers::HttpPeer;

// The expected signatures below are built from these values, so the driver has to send exactly
// this client id and token.
constexpr const char* kClientId = "client-4711";
constexpr const char* kSecret = "tuya-project-secret";
constexpr const char* kDevice = "bf12ab34cd";
constexpr const char* kToken = "token-abc";

// Computed here with OpenSSL directly, independent of the driver.
std::string expectedSign(const std::string& message) {
  // HMAC-SHA256 yields 32 bytes; `length` receives the count actually written, and the loop turns
  // that many bytes into 64 upper-case hex digits.
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(strlen(kSecret)),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string out;
  // Room for two hex digits plus the terminating NUL that snprintf writes.
  char digit[3];
  for (unsigned i = 0; i < length; ++i) {
    snprintf(digit, sizeof digit, "%02X", mac[i]);
    out += digit;
  }
  return out;
}

// Same shape as expectedSign, but a plain SHA-256 in lower-case hex, matching the content hash
// inside the string to sign.
std::string sha256Of(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char digit[3];
  for (unsigned i = 0; i < length; ++i) {
    snprintf(digit, sizeof digit, "%02x", digest[i]);
    out += digit;
  }
  return out;
}

// The Tuya cloud as the driver sees it: checks every header and signature,
// then answers as scripted.
struct TuyaCloud {
  // The default answers make one switch succeed; script() replaces them for the failure cases.
  HttpAnswer tokenAnswer{
      200, {}, R"({"success":true,"result":{"access_token":"token-abc","expire_time":7200}})"};
  HttpAnswer commandAnswer{200, {}, R"({"success":true,"result":true})"};
  // handle() runs on the peer's threads while the test thread reads `faults` and calls script(),
  // so both sides take this mutex.
  std::mutex mutex;
  std::vector<std::string> faults;

  void script(HttpAnswer token, HttpAnswer command) {
    std::lock_guard<std::mutex> lock(mutex);
    tokenAnswer = std::move(token);
    commandAnswer = std::move(command);
  }

  HttpAnswer handle(const HttpExchange& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // Records a failed check instead of asserting, so a wrong header shows up in `faults` and the
    // scripted answer is still returned.
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) faults.push_back(what);
    };
    const std::string t = request.header("t");
    // The timestamp header must be exactly 13 decimal digits, with nothing else in it.
    check(t.size() == 13 && t.find_first_not_of("0123456789") == std::string::npos, "t " + t);
    check(request.header("client_id") == kClientId, "client_id");
    check(request.header("sign_method") == "HMAC-SHA256", "sign_method");
    if (request.method == "GET" && request.target == "/v1.0/token?grant_type=1") {
      check(!request.has("access_token"), "token request carries access_token");
      check(!request.has("content-type"), "token request carries content-type");
      // The token request signs an empty body and carries no access token, so the signed text is
      // client id, then timestamp, then the string to sign.
      const std::string toSign = "GET\n" + sha256Of("") + "\n\n/v1.0/token?grant_type=1";
      check(request.header("sign") == expectedSign(kClientId + t + toSign), "token sign");
      return tokenAnswer;
    }
    if (request.method == "POST" && request.target == std::string("/v1.0/devices/") + kDevice + "/commands") {
      check(request.header("access_token") == kToken, "access_token");
      check(request.header("content-type") == "application/json", "content-type");
      // For the command, the access token sits between the client id and the timestamp, and the
      // content hash covers the exact body the driver sent.
      const std::string toSign = "POST\n" + sha256Of(request.body) + "\n\n" + request.target;
      check(request.header("sign") == expectedSign(kClientId + std::string(kToken) + t + toSign),
            "command sign");
      return commandAnswer;
    }
    // Any other method or path is recorded as a fault, so a test that checks `faults` catches a
    // stray request even though the driver sees a 404.
    faults.push_back("unexpected " + request.method + " " + request.target);
    return HttpAnswer{404, {}, ""};
  }
};

// The device id is padded with spaces on both sides, so every test that uses this also checks that
// the driver trims it.
std::string config(const std::string& extra = "") {
  return std::string(R"({"device_id": " )") + kDevice + R"( ", "access_key": ")" + kClientId +
         R"(", "secret_key": ")" + kSecret + "\"" + extra + "}";
}

// Region matching trims the value and ignores case (" US " picks the US host). Unknown regions
// such as "sg", and non-string values such as 1, fall back to the EU host. The same holds when no
// region is given.
TEST(TuyaConfig, RegionsSwitchCodeAndRequiredMembers) {
  LightSettings settings;
  auto read = [&](const std::string& json) { return readTuyaConfig(Json::parse(json), true, settings); };
  EXPECT_EQ(read(config())->baseUrl, "https://openapi.tuyaeu.com");
  EXPECT_EQ(read(config(R"(, "region": " US ")"))->baseUrl, "https://openapi.tuyaus.com");
  EXPECT_EQ(read(config(R"(, "region": "cn")"))->baseUrl, "https://openapi.tuyacn.com");
  EXPECT_EQ(read(config(R"(, "region": "in")"))->baseUrl, "https://openapi.tuyain.com");
  EXPECT_EQ(read(config(R"(, "region": "sg")"))->baseUrl, "https://openapi.tuyaeu.com");
  EXPECT_EQ(read(config(R"(, "region": 1)"))->baseUrl, "https://openapi.tuyaeu.com");
  EXPECT_EQ(read(config())->deviceId, kDevice);
  // A switch code of only spaces counts as absent and becomes "switch_1"; a padded one is trimmed.
  EXPECT_EQ(read(config(R"(, "switch_code": "   ")"))->switchCode, "switch_1");
  EXPECT_EQ(read(config(R"(, "switch_code": " switch_led ")"))->switchCode, "switch_led");
  auto missing = readTuyaConfig(Json::parse(R"({"device_id": "d", "access_key": "a"})"), true, settings);
  EXPECT_EQ(missing.error(), "Tuya requires Device ID, Access Key, and Secret Key");
  // A base URL in the settings wins over the region and loses its trailing slash.
  settings.tuyaBaseUrl = "http://127.0.0.1:9/";
  EXPECT_EQ(read(config(R"(, "region": "us")"))->baseUrl, "http://127.0.0.1:9");
}

TEST(TuyaSigning, StringToSignAndCommandBody) {
  EXPECT_EQ(
      tuyaStringToSign("GET", "", "/v1.0/token?grant_type=1"),
      "GET\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\n/v1.0/token?grant_type=1");
  // The switch code is escaped inside the JSON string, so a quote in it cannot break the body.
  EXPECT_EQ(tuyaCommandBody("switch_1", true), R"({"commands":[{"code":"switch_1","value":true}]})");
  EXPECT_EQ(tuyaCommandBody("sw\"x", false), R"({"commands":[{"code":"sw\"x","value":false}]})");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

// Drives the CLI with the base-URL variable pointing at the peer, then calls switchTuya in
// process. Each switch fetches its own token, which gives four requests: token, command, token,
// command.
TEST(TuyaDriver, SignedTokenAndCommandThroughTheCli) {
  TuyaCloud cloud;
  HttpPeer peer([&](const HttpExchange& r) { return cloud.handle(r); });
  const std::string base = std::string(kTuyaBaseUrlVariable) + "=" + peer.url();
  auto on = peers::runLightCli("tuya", config(R"(, "region": "us")"), true, {base});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "ok\n");
  LightSettings settings;
  settings.tuyaBaseUrl = peer.url();
  // Without a region, the settings' base URL still routes to the peer; the custom switch code
  // reaches the body.
  auto off = switchTuya(Json::parse(config(R"(, "switch_code": "switch_2")")), false, settings);
  ASSERT_TRUE(off) << off.error();

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].body, R"({"commands":[{"code":"switch_1","value":true}]})");
  EXPECT_EQ(requests[3].body, R"({"commands":[{"code":"switch_2","value":false}]})");
  // Taken after the requests are read, so no handler can still be appending to `faults`.
  std::lock_guard<std::mutex> lock(cloud.mutex);
  EXPECT_TRUE(cloud.faults.empty()) << ::testing::PrintToString(cloud.faults);
}

// Each case scripts one token answer and one command answer and expects the exact error. A message
// in the answer is used only when it is a non-empty string; otherwise a generic text is given.
// "success" must be a JSON true: the string "true" counts as a rejection. HTTP failures name the
// status with its reason phrase.
TEST(TuyaDriver, CloudRefusalsAndBrokenAnswers) {
  TuyaCloud cloud;
  HttpPeer peer([&](const HttpExchange& r) { return cloud.handle(r); });
  LightSettings settings;
  settings.tuyaBaseUrl = peer.url();
  const Json json = Json::parse(config());
  struct Case {
    HttpAnswer token;
    HttpAnswer command;
    std::string error;
  };
  // Copied before any script() call, while the defaults are still the successful answers.
  const HttpAnswer goodToken = cloud.tokenAnswer;
  const HttpAnswer goodCommand = cloud.commandAnswer;
  const Case cases[] = {
      {{200, {}, R"({"success":false,"msg":"sign invalid","code":1004})"}, goodCommand, "sign invalid"},
      {{200, {}, R"({"success":false})"}, goodCommand, "Tuya authentication failed"},
      {{200, {}, R"({"success":false,"code":1004,"msg":""})"}, goodCommand, "Tuya authentication failed"},
      {{200, {}, R"({"success":true,"result":{}})"}, goodCommand, "Tuya response missing access_token"},
      {{200, {}, R"({"success":true,"result":{"access_token":7}})"},
       goodCommand,
       "Tuya response missing access_token"},
      {{401, {}, "{}"}, goodCommand, "Tuya auth HTTP 401 Unauthorized"},
      {goodToken, {503, {}, ""}, "Tuya command HTTP 503 Service Unavailable"},
      {goodToken, {200, {}, R"({"success":false,"msg":"device is offline"})"}, "device is offline"},
      {goodToken, {200, {}, R"({"success":"true"})"}, "Tuya command rejected"},
      {goodToken, {200, {}, R"({"success":false,"msg":5})"}, "Tuya command rejected"},
      {goodToken, {200, {}, R"({"success":false,"msg":""})"}, "Tuya command rejected"},
  };
  for (const auto& c : cases) {
    cloud.script(c.token, c.command);
    auto status = switchTuya(json, true, settings);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error(), c.error);
  }
  cloud.script({200, {}, "<html>gateway</html>"}, goodCommand);
  auto notJson = switchTuya(json, true, settings);
  ASSERT_FALSE(notJson);
  // A non-JSON body fails in decoding; rfind from position 0 checks only that the error starts
  // with this prefix.
  EXPECT_EQ(notJson.error().rfind("error decoding response body: ", 0), 0u) << notJson.error();
  std::lock_guard<std::mutex> lock(cloud.mutex);
  EXPECT_TRUE(cloud.faults.empty()) << ::testing::PrintToString(cloud.faults);
}

TEST(TuyaDriver, MissingCredentialsSendNothingAndSecretsStayOut) {
  TuyaCloud cloud;
  HttpPeer peer([&](const HttpExchange& r) { return cloud.handle(r); });
  LightSettings settings;
  settings.tuyaBaseUrl = peer.url();
  // A secret of only spaces counts as missing, and the check happens before any request; the empty
  // request list proves it.
  auto missing =
      switchTuya(Json::parse(R"({"device_id": "d", "access_key": "a", "secret_key": " "})"), true, settings);
  EXPECT_EQ(missing.error(), "Tuya requires Device ID, Access Key, and Secret Key");
  EXPECT_TRUE(peer.requests().empty());

  cloud.script({500, {}, ""}, cloud.commandAnswer);
  auto failed = switchTuya(Json::parse(config()), true, settings);
  EXPECT_EQ(failed.error(), "Tuya auth HTTP 500 Internal Server Error");
  // The failed exchange's error must not echo the secret key.
  EXPECT_EQ(failed.error().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace kivora::light
