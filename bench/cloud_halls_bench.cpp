// Many halls at once against the running service (release build, loopback):
// H halls, each with three devices listening on the live channel and one
// pushing a single operation a second, for a fixed time. Reports the p50,
// p99 and worst of the push's answer and of the live update's arrival at the
// other devices (from the moment the push was sent), and any update that
// never came. With --backlog one more hall pushes a 32 MiB backlog in pages
// of 1,000 operations, back to back, during the run.
//
//   cloud_halls_bench [--halls H] [--seconds S] [--backlog]
//
// On PostgreSQL when KIVORA_TEST_PG is set (eval "$(bash scripts/pg_cluster.sh
// start)"), else on SQLite. The client runs in this process on one thread;
// on a small machine it competes with the service for the cores, so read the
// figures as upper bounds. Stops by itself: the run, then at most 15 s to
// collect what is still on its way.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/engine_io.h"
#include "server/testing/cloud_client.h"
#include "server/testing/cloud_process.h"
#include "server/testing/pg_database.h"
#include "tests/peers/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kivora::Json;

// Measures many halls at once against a spawned service: worker threads register the halls, then
// one single-threaded io_context drives every hall's three listening Device websockets and its one
// timed Pusher, plus an optional untimed backlog Pusher. The timed pushers record each opId's send
// time in a shared Stats; devices match opIds arriving in sync:update events against it to get
// update latency, and pushers record how long each HTTP answer took. main waits until devices have
// joined and pushers have connected, pushes in 50 ms slots for the chosen number of seconds, then
// polls until every expected update and answer is in, or 15 s pass, and prints the percentiles.
double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Shared by every timed device and pusher, and touched only from handlers on the single io_context
// thread, so it needs no locking. Each timed operation adds three to expectedUpdates, one for each
// device listening in its hall.
struct Stats {
  std::vector<double> answers;
  std::vector<double> updates;
  std::map<std::string, Clock::time_point> sent;  // opId → when its push left
  size_t expectedUpdates = 0;
  size_t failedPushes = 0;
  size_t droppedSockets = 0;
};

// Takes the vector by value so that sorting leaves the caller's samples untouched. A quantile's
// index is floor(q*size), clamped to the last element: with 10 samples p50 is index 5 and p99 is
// index 9. With one sample, all three figures are that sample.
std::string figure(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  char out[128];
  std::snprintf(out, sizeof out, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu)", at(0.5), at(0.99), v.back(), v.size());
  return out;
}

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(asio::io_context& io, Stats& stats) : ws_(io), stats_(stats) {}
  // Connects, performs the websocket handshake on the Engine.IO path, switches to text frames and
  // starts the read loop. A failure at either step counts as a dropped socket. shared_from_this
  // requires the Device to be owned by a shared_ptr, as make_shared in main ensures.
  void start(uint16_t port, std::string token) {
    token_ = std::move(token);
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->lost();
          self->ws_.async_handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket",
                                    [self](beast::error_code ec2) {
                                      if (ec2) return self->lost();
                                      self->ws_.text(true);
                                      self->read();
                                    });
        });
  }
  // Becomes true once an acknowledgement arrives; the only acknowledgement this device requests is
  // for its join_business event.
  bool joined() const { return joined_; }
  void close() {
    // Set before the socket closes, so the read error that the close triggers is not counted as a
    // drop.
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void lost() {
    if (!closing_) ++stats_.droppedSockets;
  }
  // Only one async_write may be outstanding on a websocket stream. A frame that lands in an empty
  // queue starts the write chain, while later frames just wait in the queue.
  void send(std::string frame) {
    out_.push_back(std::move(frame));
    if (out_.size() == 1) writeNext();
  }
  // The front string stays in out_ until its write completes, because the buffer points into it;
  // the write handler then removes it and continues with the next frame.
  void writeNext() {
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->out_.erase(self->out_.begin());
      if (!self->out_.empty()) self->writeNext();
    });
  }
  // Each frame is copied out and the buffer emptied, so the next read starts clean. The loop
  // re-arms only after onFrame has run, and a read error ends it as a lost socket.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->lost();
      const std::string frame = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->onFrame(frame);
      self->read();
    });
  }
  // Handshake order: the Open packet triggers a Connect to /sync, the namespace's Connect triggers
  // join_business carrying the token with ackId 1, and the returning Ack marks the device joined.
  // Pings are answered with Pongs; among events, only sync:update is used.
  void onFrame(const std::string& frame) {
    using namespace kivora;
    auto packet = decodeEnginePacket(frame);
    if (!packet) return;
    if (packet->type == EnginePacketType::Open) {
      send(encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(SocketPacket::connect("/sync"))}));
      return;
    }
    if (packet->type == EnginePacketType::Ping) return send(encodeEnginePacket({EnginePacketType::Pong, ""}));
    if (packet->type != EnginePacketType::Message) return;
    auto sp = decodeSocketPacket(packet->data);
    if (!sp) return;
    if (sp->type == SocketPacketType::Connect) {
      SocketPacket join = SocketPacket::event("/sync", "join_business", Json{{"token", token_}});
      join.ackId = 1;
      return send(encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(join)}));
    }
    if (sp->type == SocketPacketType::Ack) {
      joined_ = true;
      return;
    }
    if (sp->type != SocketPacketType::Event || sp->eventName() != "sync:update") return;
    const Json update = sp->eventArgument();
    // A missing operations field yields no samples. OpIds absent from sent, such as the backlog's,
    // whose pusher records into other stats, are ignored.
    for (const auto& op : update.value("operations", Json::array())) {
      auto it = stats_.sent.find(op.value("opId", std::string()));
      if (it != stats_.sent.end()) stats_.updates.push_back(millisSince(it->second));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  Stats& stats_;
  std::string token_;
  beast::flat_buffer buffer_;
  std::vector<std::string> out_;
  bool joined_ = false;
  bool closing_ = false;
};

// One keep-alive HTTP connection that pushes.
class Pusher : public std::enable_shared_from_this<Pusher> {
 public:
  // timed selects the mode. A timed pusher records send times and expected updates and pushes only
  // when asked. An untimed one records neither and starts its next push as soon as each answer
  // arrives.
  Pusher(asio::io_context& io, Stats& stats, uint16_t port, std::string token, std::string business, bool timed)
      : stream_(io),
        stats_(stats),
        port_(port),
        token_(std::move(token)),
        business_(std::move(business)),
        timed_(timed) {}
  // `make` gives the next push's operations (empty: stop).
  void start(std::function<Json(int)> make) {
    // connected_ is set only if the connection succeeds, and push does nothing until then.
    make_ = std::move(make);
    stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec) return;
                            self->connected_ = true;
                          });
  }
  bool busy() const { return busy_; }
  bool connected() const { return connected_; }
  // Sends the next push unless one is still on its way.
  void push() {
    // Pushes share one keep-alive connection, so only one may be in flight. A call made while busy
    // is dropped, not queued, which means a slow answer costs the hall that slot's push.
    if (busy_ || !connected_) return;
    // count_ advances even when make_ returns an empty array, so the backlog's generator keeps
    // receiving page numbers of 32 and above and keeps stopping.
    Json ops = make_(count_++);
    if (ops.empty()) return;
    busy_ = true;
    req_ = {http::verb::post, "/api/v1/sync/push", 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::content_type, "application/json");
    req_.set(http::field::authorization, "Bearer " + token_);
    req_.keep_alive(true);
    // Both answer and update latencies are measured from here, before the body is serialized and
    // written.
    const auto now = Clock::now();
    if (timed_)
      for (const auto& op : ops) stats_.sent[op["opId"].get<std::string>()] = now;
    if (timed_) stats_.expectedUpdates += 3 * ops.size();
    req_.body() = Json{{"deviceId", "pusher-" + business_}, {"operations", std::move(ops)}}.dump();
    req_.prepare_payload();
    http::async_write(stream_, req_, [self = shared_from_this(), now](beast::error_code ec, size_t) {
      if (ec) return self->failed();
      // The response object is reused across the keep-alive connection, so it is reset before each
      // read.
      self->res_ = {};
      http::async_read(self->stream_, self->buffer_, self->res_, [self, now](beast::error_code ec2, size_t) {
        // Any non-200 status counts as a failure just like a transport error does.
        if (ec2 || self->res_.result_int() != 200) return self->failed();
        self->stats_.answers.push_back(millisSince(now));
        self->busy_ = false;
        if (!self->timed_) self->push();  // a backlog goes back to back
      });
    });
  }
  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  // Clearing connected_ makes every later push call return early, so this pusher sends nothing
  // more during the run. Clearing busy_ lets the final check finish.
  void failed() {
    ++stats_.failedPushes;
    busy_ = false;
    connected_ = false;
  }
  beast::tcp_stream stream_;
  Stats& stats_;
  uint16_t port_;
  std::string token_;
  std::string business_;
  bool timed_;
  std::function<Json(int)> make_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buffer_;
  int count_ = 0;
  bool busy_ = false;
  bool connected_ = false;
};

// With noteBytes 900 each operation is about 1 KiB, so the backlog's 32 pages of 1,000 come to
// roughly 32 MiB.
Json tableOp(const std::string& business, const std::string& id, const std::string& opId, size_t noteBytes = 0) {
  Json payload{{"id", id}, {"business_id", business}, {"name", "Table"}, {"sort_order", 1}};
  if (noteBytes) payload["note"] = std::string(noteBytes, 'n');
  return Json{{"entity", "billiard_tables"},
              {"entityId", id},
              {"operation", "upsert"},
              {"payload", payload},
              {"clientTs", "2026-12-14T10:00:00.000Z"},
              {"opId", opId}};
}

}  // namespace

int main(int argc, char** argv) {
  int halls = 100;
  int seconds = 60;
  bool withBacklog = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A value that is not a number parses as 0 and is raised to 1.
    if (a == "--halls" && i + 1 < argc)
      halls = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--backlog")
      withBacklog = true;
    else {
      std::cerr << "usage: cloud_halls_bench [--halls H] [--seconds S] [--backlog]\n";
      // Any unknown argument, or a flag without its value, prints the usage and exits with 64.
      return 64;
    }
  }
  kivora::peers::TempDir dir;
  // Set high because every hall registers and connects from the same loopback address.
  std::vector<std::string> args = {"--registrations-per-hour", "1000000", "--max-connections-per-address", "1000000"};
  std::unique_ptr<kivora::cloud::testing::PgDatabase> database;
  if (std::getenv("KIVORA_TEST_PG")) {
    // create may return null, and the run then falls back to SQLite; the printed storage name
    // follows database either way.
    database = kivora::cloud::testing::PgDatabase::create();
    if (database) args.insert(args.begin(), {"--database", database->uri()});
  }
  kivora::cloud::testing::CloudProcess service(dir.file("data"), args);
  const uint16_t port = service.port();
  std::cout << "storage: " << (database ? "PostgreSQL" : "SQLite") << ", halls: " << halls << ", seconds: " << seconds
            << (withBacklog ? ", with a 32 MiB backlog from one more hall" : "") << std::endl;

  // Sign-ups cost a password hash each: a few at a time.
  const int total = halls + (withBacklog ? 1 : 0);
  std::vector<Json> signIns(static_cast<size_t>(total));
  // Each of the four workers claims the next index from the shared counter, so each hall is
  // registered exactly once and each worker writes only its own slots.
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const auto signUpStart = Clock::now();
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      kivora::cloud::testing::CloudClient client(port);
      for (int i = next++; i < total; i = next++)
        signIns[static_cast<size_t>(i)] = client.registerHall("hall" + std::to_string(i) + "@bench.test");
    });
  for (auto& t : workers) t.join();
  // A single failed registration ends the run with status 1, before any socket is opened.
  for (const auto& s : signIns)
    if (!s.contains("accessToken")) {
      std::cerr << "a registration failed: " << s.dump() << "\n";
      return 1;
    }
  std::printf("%d halls signed up in %.1f s\n", total, millisSince(signUpStart) / 1000);

  // The concurrency hint of 1 matches the single thread running io.run(), on which every handler
  // below executes.
  asio::io_context io(1);
  Stats stats;
  Stats backlogStats;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Pusher>> pushers;
  for (int h = 0; h < halls; ++h) {
    const std::string token = signIns[static_cast<size_t>(h)]["accessToken"];
    const std::string business = signIns[static_cast<size_t>(h)]["business"]["id"];
    for (int d = 0; d < 3; ++d) {
      devices.push_back(std::make_shared<Device>(io, stats));
      devices.back()->start(port, token);
    }
    pushers.push_back(std::make_shared<Pusher>(io, stats, port, token, business, true));
    pushers.back()->start([business, h](int n) {
      // Ids combine the hall and the push count, for example t-7-12, so every opId in stats.sent
      // is distinct.
      const std::string id = "t-" + std::to_string(h) + "-" + std::to_string(n);
      return Json::array({tableOp(business, id, "op-" + id)});
    });
  }
  std::shared_ptr<Pusher> backlog;
  if (withBacklog) {
    const std::string token = signIns.back()["accessToken"];
    const std::string business = signIns.back()["business"]["id"];
    // 32 MiB in pages of 1,000 operations of about 1 KiB.
    constexpr int kPages = 32;
    // Records into backlogStats, so its 1 KiB pages affect neither the timed answer figures nor
    // the expected update count.
    backlog = std::make_shared<Pusher>(io, backlogStats, port, token, business, false);
    backlog->start([business](int page) {
      Json ops = Json::array();
      if (page >= kPages) return ops;
      for (int i = 0; i < 1000; ++i) {
        const std::string id = "b-" + std::to_string(page) + "-" + std::to_string(i);
        ops.push_back(tableOp(business, id, "op-" + id, 900));
      }
      return ops;
    });
  }

  // Wait until every device joined, then run.
  asio::steady_timer timer(io);
  // After 60 s the run starts with whichever devices have joined by then; the printed count shows
  // how many that was.
  const auto joinDeadline = Clock::now() + std::chrono::seconds(60);
  std::function<void(int)> run;
  // Collects what is still on its way (at most 15 s), then stops.
  auto poll = std::make_shared<asio::steady_timer>(io);
  // Stops the loop once the updates received reach the expected count and no timed pusher is
  // waiting for an answer; otherwise it checks again every 50 ms. The backlog pusher is not part
  // of this condition.
  std::function<void()> check = [&] {
    if (stats.updates.size() >= stats.expectedUpdates &&
        std::none_of(pushers.begin(), pushers.end(), [](auto& p) { return p->busy(); }))
      return io.stop();
    poll->expires_after(std::chrono::milliseconds(50));
    poll->async_wait([&](beast::error_code) { check(); });
  };
  auto finish = [&] {
    // The timer that waitJoined used now caps the collection at 15 s; a cancelled wait does not
    // stop the loop.
    timer.expires_after(std::chrono::seconds(15));
    timer.async_wait([&](beast::error_code ec) {
      if (!ec) io.stop();
    });
    check();
  };
  std::function<void()> waitJoined = [&] {
    const bool all = std::all_of(devices.begin(), devices.end(), [](auto& d) { return d->joined(); }) &&
                     std::all_of(pushers.begin(), pushers.end(), [](auto& p) { return p->connected(); });
    if (!all && Clock::now() < joinDeadline) {
      timer.expires_after(std::chrono::milliseconds(100));
      return timer.async_wait([&](beast::error_code) { waitJoined(); });
    }
    std::printf("%zu devices joined\n", static_cast<size_t>(std::count_if(devices.begin(), devices.end(),
                                                                          [](auto& d) { return d->joined(); })));
    // The backlog starts at the same moment as the timed pushes, so both load the service
    // together.
    if (backlog) backlog->push();
    // Each hall pushes once a second, the halls spread over the second in
    // 20 slots 50 ms apart: slot n pushes the halls h = n (mod 20).
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    // Slot n fires at start + 50n ms, an absolute deadline, so handler delays do not accumulate.
    // With 100 halls, slot 3 pushes halls 3, 23, 43, 63 and 83, and slot 23 pushes them again one
    // second later.
    run = [&, start, end](int n) {
      if (Clock::now() >= end) return finish();
      for (int h = n % 20; h < halls; h += 20) pushers[static_cast<size_t>(h)]->push();
      auto t = std::make_shared<asio::steady_timer>(io);
      t->expires_at(start + std::chrono::milliseconds(50 * (n + 1)));
      // The handler captures its own timer, which keeps the timer alive until the wait completes.
      t->async_wait([t, &run, n](beast::error_code) { run(n + 1); });
    };
    run(0);
  };
  waitJoined();
  io.run();

  std::printf("answers: %s\n", figure(stats.answers).c_str());
  std::printf("live updates: %s\n", figure(stats.updates).c_str());
  // The subtraction is clamped so that receiving more updates than expected cannot wrap the
  // unsigned count.
  std::printf("updates missing: %zu of %zu; failed pushes: %zu; dropped sockets: %zu\n",
              stats.expectedUpdates - std::min(stats.expectedUpdates, stats.updates.size()), stats.expectedUpdates,
              stats.failedPushes, stats.droppedSockets);
  if (backlog)
    std::printf("backlog pages answered: %zu of 32 (%s)\n", backlogStats.answers.size(),
                figure(backlogStats.answers).c_str());
  // The sockets are closed only after io.run has returned, once every figure has been printed.
  for (auto& d : devices) d->close();
  for (auto& p : pushers) p->close();
  if (backlog) backlog->close();
  return 0;
}
