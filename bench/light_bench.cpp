// One on-then-off pair of light commands against local peers (a libmodbus
// Modbus TCP server, a mosquitto broker), beside the bare socket exchange of
// the same bytes with the same peer in the same run. The command is measured
// as the drivers run it (configuration text parsed, read and checked, fresh
// connection, exchange, close), through the native LightBridge as the
// programs build it (the exchange asynchronous on the core's io_context, run
// by the calling thread), and through the bridge's worker pool as the
// commands that must block use it (the completion posted back to that
// io_context). Prints the time ratios at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "tests/peers/modbus_peer.h"
#include "tests/peers/mosquitto_peer.h"

namespace {

using namespace kivora;

// Each benchmark opens two connections per iteration; fixed counts keep the
// loopback's closing connections within bounds. The repetitions run
// interleaved and the ratios use their medians, so a busy machine weighs on
// both sides alike.
constexpr int kIterations = 400;
constexpr int kRepetitions = 6;

std::unique_ptr<peers::ModbusTcpPeer> modbusPeer;
std::unique_ptr<peers::MosquittoPeer> mqttPeer;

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

// --- Through the bridge -----------------------------------------------------

// The core's thread as the desktop program and serve run it: an Asio
// io_context on this thread. `onWorkers`: the bridge without the io_context,
// so every command goes to a worker and its completion is posted back.
void bridgePair(benchmark::State& state, const std::string& driver, const std::string& config, bool onWorkers) {
  boost::asio::io_context io;
  auto keep = boost::asio::make_work_guard(io);
  std::unique_ptr<light::NativeLightBridge> bridge =
      onWorkers ? std::make_unique<light::NativeLightBridge>(
                      [&io](std::function<void()> fn) { boost::asio::post(io, std::move(fn)); }, light::LightSettings{})
                : std::make_unique<light::NativeLightBridge>(io, light::LightSettings{});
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
  mqttPeer = std::make_unique<peers::MosquittoPeer>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nOne on-then-off pair, median time over the bare exchange's (target for the command: at most "
      "1.5; through the bridge: at most 1.2; through the workers, what commands that must block pay):\n");
  for (const char* protocol : {"ModbusTcp", "Mqtt"}) {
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
  mqttPeer.reset();
  modbusPeer.reset();
  benchmark::Shutdown();
  return 0;
}
