// One on-then-off pair of light commands against local peers (a libmodbus
// Modbus TCP server, a mosquitto broker with a TLS listener, an HTTP relay
// board, a Modbus RTU device on a pseudo-terminal), beside the bare exchange
// of the same bytes with the same peer in the same run. The command is measured
// as the drivers run it (configuration text parsed, read and checked, fresh
// connection, exchange, close), through the native LightBridge as the
// programs build it (the exchange asynchronous on the core's io_context, run
// by the calling thread), and through the bridge's worker pool as the
// commands that must block use it (the completion posted back to that
// io_context; HTTP, TLS and serial commands always take this way). Prints
// the time ratios at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "light/light_config.h"
#include "light/light_dispatch.h"
#include "light/mqtt.h"
#include "light/native_light_bridge.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/serial_pair.h"

namespace {

using namespace kivora;

// Each benchmark opens two connections per iteration; fixed counts keep the
// loopback's closing connections within bounds. The repetitions run
// interleaved and the ratios use their medians, so a busy machine weighs on
// both sides alike.
constexpr int kIterations = 400;
constexpr int kRepetitions = 6;
// A TLS exchange with the broker takes tens of milliseconds (the handshake,
// and the broker's answers wait for the client's acknowledgements).
constexpr int kTlsIterations = 25;

std::unique_ptr<peers::ModbusTcpPeer> modbusPeer;
std::unique_ptr<peers::MosquittoPeer> mqttPeer;  // with a TLS listener
std::unique_ptr<peers::HttpPeer> httpPeer;
std::unique_ptr<peers::HttpPeer> tuyaPeer;      // the Tuya cloud's two calls, answered without checks
std::unique_ptr<peers::SerialPair> serialPeer;  // answers Modbus RTU by echo

int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// --- Modbus TCP -------------------------------------------------------------

bool bareModbus(bool on) {
  const uint8_t request[12] = {0, 1, 0, 0, 0, 6, 1, 5, 0, 7, static_cast<uint8_t>(on ? 0xFF : 0), 0};
  int fd = connectLoopback(modbusPeer->port());
  if (fd < 0) return false;
  uint8_t answer[12];
  bool ok = sendAll(fd, request, sizeof request) && readAll(fd, answer, sizeof answer);
  close(fd);
  return ok;
}

std::string modbusConfig() {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(modbusPeer->port()) + R"(", "coil": "7"})";
}

void BM_ModbusTcp_BareExchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareModbus(true) || !bareModbus(false)) state.SkipWithError("bare exchange failed");
  }
}

void BM_ModbusTcp_DriverCommand(benchmark::State& state) {
  const light::LightSettings settings;
  const std::string config = modbusConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("modbus_tcp", config, true, settings);
    auto off = light::runLightCommand("modbus_tcp", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- MQTT -------------------------------------------------------------------

// A fresh client identifier for every connection, as the driver uses: the
// broker would otherwise take over the previous connection's session.
std::vector<uint8_t> connectPacket() {
  return light::mqttConnectPacket("kivora-billiard-" + light::unixMillis(), std::nullopt, std::nullopt).value();
}

bool bareMqtt(const std::vector<uint8_t>& publish) {
  const auto connect = connectPacket();
  static const uint8_t disconnect[2] = {0xE0, 0x00};
  int fd = connectLoopback(mqttPeer->port());
  if (fd < 0) return false;
  uint8_t connack[4];
  bool ok = sendAll(fd, connect.data(), connect.size()) && readAll(fd, connack, sizeof connack) && connack[3] == 0 &&
            sendAll(fd, publish.data(), publish.size()) && sendAll(fd, disconnect, sizeof disconnect);
  close(fd);
  return ok;
}

std::string mqttConfig() {
  return R"({"broker": "127.0.0.1", "port": ")" + std::to_string(mqttPeer->port()) +
         R"(", "topic": "cmnd/table1/POWER"})";
}

void BM_Mqtt_BareExchange(benchmark::State& state) {
  const auto on = light::mqttPublishPacket("cmnd/table1/POWER", "ON", false).value();
  const auto off = light::mqttPublishPacket("cmnd/table1/POWER", "OFF", false).value();
  for (auto _ : state) {
    if (!bareMqtt(on) || !bareMqtt(off)) state.SkipWithError("bare exchange failed");
  }
}

void BM_Mqtt_DriverCommand(benchmark::State& state) {
  const light::LightSettings settings;
  const std::string config = mqttConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("mqtt", config, true, settings);
    auto off = light::runLightCommand("mqtt", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- MQTT over TLS ------------------------------------------------------------

// The bare client keeps one context with the test authority loaded, as any
// client that sends more than once would; every exchange is a fresh
// connection with a full handshake, the broker's name checked.
SSL_CTX* bareTlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(c, mqttPeer->certificates().caFile.c_str(), nullptr);
    return c;
  }();
  return ctx;
}

bool sslWriteAll(SSL* ssl, const uint8_t* data, size_t size) {
  return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

bool sslReadAll(SSL* ssl, uint8_t* data, size_t size) {
  while (size > 0) {
    int n = SSL_read(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool bareMqttTls(const std::vector<uint8_t>& publish) {
  const auto connect = connectPacket();
  static const uint8_t disconnect[2] = {0xE0, 0x00};
  int fd = connectLoopback(mqttPeer->tlsPort());
  if (fd < 0) return false;
  SSL* ssl = SSL_new(bareTlsContext());
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  uint8_t connack[4];
  bool ok = SSL_connect(ssl) == 1 && sslWriteAll(ssl, connect.data(), connect.size()) &&
            sslReadAll(ssl, connack, sizeof connack) && connack[3] == 0 &&
            sslWriteAll(ssl, publish.data(), publish.size()) && sslWriteAll(ssl, disconnect, sizeof disconnect);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return ok;
}

std::string mqttTlsConfig() {
  return R"({"broker": "mqtts://127.0.0.1", "port": ")" + std::to_string(mqttPeer->tlsPort()) +
         R"(", "topic": "cmnd/table1/POWER"})";
}

light::LightSettings tlsSettings() {
  light::LightSettings settings;
  settings.mqttExtraCaFile = mqttPeer->certificates().caFile;
  return settings;
}

void BM_MqttTls_BareExchange(benchmark::State& state) {
  const auto on = light::mqttPublishPacket("cmnd/table1/POWER", "ON", false).value();
  const auto off = light::mqttPublishPacket("cmnd/table1/POWER", "OFF", false).value();
  for (auto _ : state) {
    if (!bareMqttTls(on) || !bareMqttTls(off)) state.SkipWithError("bare exchange failed");
  }
}

void BM_MqttTls_DriverCommand(benchmark::State& state) {
  const auto settings = tlsSettings();
  const std::string config = mqttTlsConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("mqtt", config, true, settings);
    auto off = light::runLightCommand("mqtt", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- HTTP relay ---------------------------------------------------------------

// One request on a fresh connection, read to the end of the answer (the
// board closes the connection after it); true when the answer holds `expect`.
bool bareHttpRequest(uint16_t port, const std::string& request, const char* expect) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool ok = sendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  char buffer[1024];
  std::string answer;
  for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return ok && answer.find(expect) != std::string::npos;
}

bool bareHttp(const std::string& target) {
  return bareHttpRequest(httpPeer->port(),
                         "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPeer->port()) +
                             "\r\nConnection: close\r\n\r\n",
                         "HTTP/1.1 200");
}

std::string httpConfig() { return R"({"url": ")" + httpPeer->url() + R"("})"; }

void BM_HttpRelay_BareExchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareHttp("/?pin=1&state=1") || !bareHttp("/?pin=1&state=0")) state.SkipWithError("bare exchange failed");
  }
}

void BM_HttpRelay_DriverCommand(benchmark::State& state) {
  const light::LightSettings settings;
  const std::string config = httpConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("http_relay", config, true, settings);
    auto off = light::runLightCommand("http_relay", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- Serial relay (Modbus RTU) ------------------------------------------------

// Opened, set to raw 9600 baud, the command written and its echo read, closed:
// what the driver does for each command.
bool bareSerial(bool on) {
  static const uint8_t onFrame[8] = {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A};
  static const uint8_t offFrame[8] = {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA};
  int fd = open(serialPeer->portName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios tty{};
  tcgetattr(fd, &tty);
  cfmakeraw(&tty);
  cfsetispeed(&tty, B9600);
  cfsetospeed(&tty, B9600);
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &tty);
  const uint8_t* frame = on ? onFrame : offFrame;
  bool ok = write(fd, frame, 8) == 8;
  uint8_t echo[8];
  size_t got = 0;
  while (ok && got < sizeof echo) {
    ssize_t n = read(fd, echo + got, sizeof echo - got);
    if (n <= 0)
      ok = false;
    else
      got += static_cast<size_t>(n);
  }
  close(fd);
  return ok && std::equal(echo, echo + 8, frame);
}

std::string serialConfig() { return R"({"port_name": ")" + serialPeer->portName() + R"("})"; }

void BM_SerialRelay_BareExchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareSerial(true) || !bareSerial(false)) state.SkipWithError("bare exchange failed");
  }
}

void BM_SerialRelay_DriverCommand(benchmark::State& state) {
  const light::LightSettings settings;
  const std::string config = serialConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("serial_relay", config, true, settings);
    auto off = light::runLightCommand("serial_relay", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- Tuya cloud -----------------------------------------------------------------

// What the cloud asks of every command: a token, then the command with it.
bool bareTuya(bool on) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(tuyaPeer->port()) + "\r\n";
  const std::string sign =
      "client_id: bench-client\r\nsign_method: HMAC-SHA256\r\nt: 1765700000000\r\n"
      "sign: 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\r\n";
  const std::string body = std::string(R"({"commands":[{"code":"switch_1","value":)") + (on ? "true" : "false") + "}]}";
  return bareHttpRequest(tuyaPeer->port(),
                         "GET /v1.0/token?grant_type=1 HTTP/1.1\r\n" + host + sign + "Connection: close\r\n\r\n",
                         "access_token") &&
         bareHttpRequest(tuyaPeer->port(),
                         "POST /v1.0/devices/bench-device/commands HTTP/1.1\r\n" + host + sign +
                             "access_token: bench-token\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                         "\"success\":true");
}

std::string tuyaConfig() {
  return R"({"device_id": "bench-device", "access_key": "bench-client", "secret_key": "bench-secret"})";
}

light::LightSettings tuyaSettings() {
  light::LightSettings settings;
  settings.tuyaBaseUrl = tuyaPeer->url();
  return settings;
}

void BM_Tuya_BareExchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareTuya(true) || !bareTuya(false)) state.SkipWithError("bare exchange failed");
  }
}

void BM_Tuya_DriverCommand(benchmark::State& state) {
  const auto settings = tuyaSettings();
  const std::string config = tuyaConfig();
  for (auto _ : state) {
    auto on = light::runLightCommand("tuya", config, true, settings);
    auto off = light::runLightCommand("tuya", config, false, settings);
    if (!on || !off) state.SkipWithError((on ? off : on).error().c_str());
  }
}

// --- Through the bridge -----------------------------------------------------

// The core's thread as the desktop program and serve run it: an Asio
// io_context on this thread. `onWorkers`: the bridge without the io_context,
// so every command goes to a worker and its completion is posted back.
void bridgePair(benchmark::State& state, const std::string& driver, const std::string& config, bool onWorkers,
                const light::LightSettings& settings = {}) {
  boost::asio::io_context io;
  auto keep = boost::asio::make_work_guard(io);
  std::unique_ptr<light::NativeLightBridge> bridge =
      onWorkers ? std::make_unique<light::NativeLightBridge>(
                      [&io](std::function<void()> fn) { boost::asio::post(io, std::move(fn)); }, settings)
                : std::make_unique<light::NativeLightBridge>(io, settings);
  std::optional<Status> on, off;
  for (auto _ : state) {
    bridge->toggleLight(driver, config, true, [&](Status s) { on = std::move(s); });
    while (!on) io.run_one();
    bridge->toggleLight(driver, config, false, [&](Status s) { off = std::move(s); });
    while (!off) io.run_one();
    if (!*on || !*off) state.SkipWithError((*on ? *off : *on).error().c_str());
    on.reset();
    off.reset();
  }
}

// The workers' hand-over alone: a command for no driver (it succeeds without
// any exchange) through the worker pool, so what remains is the way to the
// worker and the completion's way back.
void BM_Bridge_HandOverOnly(benchmark::State& state) { bridgePair(state, "none", "{}", true); }
void BM_ModbusTcp_ThroughBridge(benchmark::State& state) { bridgePair(state, "modbus_tcp", modbusConfig(), false); }
void BM_Mqtt_ThroughBridge(benchmark::State& state) { bridgePair(state, "mqtt", mqttConfig(), false); }
void BM_ModbusTcp_ThroughWorkers(benchmark::State& state) { bridgePair(state, "modbus_tcp", modbusConfig(), true); }
void BM_Mqtt_ThroughWorkers(benchmark::State& state) { bridgePair(state, "mqtt", mqttConfig(), true); }
// The drivers that block: through the bridge as the programs build it, they
// go to the workers.
void BM_MqttTls_ThroughBridge(benchmark::State& state) {
  bridgePair(state, "mqtt", mqttTlsConfig(), false, tlsSettings());
}
void BM_Tuya_ThroughBridge(benchmark::State& state) { bridgePair(state, "tuya", tuyaConfig(), false, tuyaSettings()); }
void BM_HttpRelay_ThroughBridge(benchmark::State& state) { bridgePair(state, "http_relay", httpConfig(), false); }
void BM_SerialRelay_ThroughBridge(benchmark::State& state) { bridgePair(state, "serial_relay", serialConfig(), false); }

BENCHMARK(BM_ModbusTcp_BareExchange)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ModbusTcp_DriverCommand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ModbusTcp_ThroughBridge)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Bridge_HandOverOnly)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Mqtt_BareExchange)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Mqtt_DriverCommand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Mqtt_ThroughBridge)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_ModbusTcp_ThroughWorkers)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_Mqtt_ThroughWorkers)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_MqttTls_BareExchange)
    ->Iterations(kTlsIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MqttTls_DriverCommand)
    ->Iterations(kTlsIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MqttTls_ThroughBridge)
    ->Iterations(kTlsIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HttpRelay_BareExchange)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HttpRelay_DriverCommand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HttpRelay_ThroughBridge)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Tuya_BareExchange)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Tuya_DriverCommand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Tuya_ThroughBridge)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SerialRelay_BareExchange)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SerialRelay_DriverCommand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SerialRelay_ThroughBridge)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Keeps each benchmark's median time per iteration for the ratios printed at
// the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  modbusPeer = std::make_unique<peers::ModbusTcpPeer>();
  mqttPeer = std::make_unique<peers::MosquittoPeer>(peers::MosquittoOptions{std::nullopt, true});
  httpPeer = std::make_unique<peers::HttpPeer>([](const peers::HttpExchange&) {
    return peers::HttpAnswer{200, {}, "OK"};
  });
  tuyaPeer = std::make_unique<peers::HttpPeer>([](const peers::HttpExchange& request) {
    if (request.method == "GET")
      return peers::HttpAnswer{
          200, {}, R"({"success":true,"result":{"access_token":"bench-token","expire_time":7200}})"};
    return peers::HttpAnswer{200, {}, R"({"success":true,"result":true})"};
  });
  serialPeer = std::make_unique<peers::SerialPair>();
  serialPeer->answerModbus(peers::SerialPair::Answer::Echo);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nOne on-then-off pair, median time over the bare exchange's (target for the command: at most "
      "1.5; through the bridge: at most 1.2; through the workers, what commands that must block pay):\n");
  for (const char* protocol : {"ModbusTcp", "Mqtt", "MqttTls", "HttpRelay", "Tuya", "SerialRelay"}) {
    const std::string prefix = std::string("BM_") + protocol + "_";
    auto bare = reporter.medians.find(prefix + "BareExchange");
    if (bare == reporter.medians.end()) continue;
    for (const char* kind : {"DriverCommand", "ThroughBridge", "ThroughWorkers"}) {
      auto it = reporter.medians.find(prefix + kind);
      if (it == reporter.medians.end()) continue;
      std::printf("  %-10s %-14s %8.1f us vs %8.1f us bare: %.2fx\n", protocol, kind, it->second, bare->second,
                  it->second / bare->second);
    }
  }
  if (auto it = reporter.medians.find("BM_Bridge_HandOverOnly"); it != reporter.medians.end())
    std::printf("  workers' hand-over alone (no exchange), one pair: %8.1f us\n", it->second);
  serialPeer.reset();
  tuyaPeer.reset();
  httpPeer.reset();
  mqttPeer.reset();
  modbusPeer.reset();
  benchmark::Shutdown();
  return 0;
}
