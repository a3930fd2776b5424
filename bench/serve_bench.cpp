// What the operator feels: play started and ended on a hall of 50 tables with
// 200,000 ended sessions of history, answered to the page that acted and seen
// by a second page showing the same floor.
//
// Two ways, in the same run, on the same database:
//  - in-process: the core (`NativeCore`'s CoreApp, the floor controller behind
//    the bridge's command table) with two pages connected as callbacks, no
//    socket anywhere: what every host pays;
//  - through serve: the real program as a child process, two pages as real
//    WebSocket clients over loopback: what a hall tablet pays.
// For each action: the acting page's reply, and the other page's first floor
// event that shows the change, both from the moment the request was handed
// over. Prints p50, p99 and max of each, and the ratio serve / in-process.
//
// serve_bench [--actions N]   (N starts and N ends; default 200)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "core/util/json.h"
#include "core/util/time.h"
#include "native/native_platform.h"
#include "native/sql_service.h"
#include "native/native_core.h"

// The process environment, copied for the serve child with one variable replaced.
extern char** environ;

namespace {

using namespace kivora;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Written both into the auth file and into every row, so the core loads exactly these tables and
// sessions.
constexpr const char* kBusiness = "biz-bench";
constexpr int kTables = 50;
constexpr int kSessions = 200'000;

// Any failure ends the whole run with a message, so no figures are printed from a partial run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

// SQLITE_DONE and SQLITE_ROW count as success because step results pass through here too.
void check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(h));
}

// The configuration directory of a signed-in hall whose service is out of
// reach (a closed loopback port answers at once), with its history.
std::vector<std::string> buildWorld(const fs::path& home) {
  // Under `home`, which main makes XDG_CONFIG_HOME for both the in-process core and the serve
  // child, so both open this directory.
  const fs::path dir = home / native::kAppIdentifier;
  fs::remove_all(home);
  fs::create_directories(dir);
  std::ofstream(dir / "kivora-billiard-auth")
      << R"({"state":{"refreshToken":"refresh-1","user":{"email":"op@hall.kz"},"business":{"id":")" << kBusiness
      << R"(","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"dev-bench"},"version":0})";
  std::ofstream(dir / "kivora-billiard-server") << "http://127.0.0.1:1/api/v1";

  {
    native::SqlService service(dir.string());
    auto name = service.load(native::kConnectionName);
    if (!name) die("load: " + name.error());
    testing::CaptureLog log;
    Store store(
        [&]() -> Result<std::unique_ptr<Database>> {
          return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(service, *name));
        },
        log);
    if (auto m = store.runMigrations(); !m) die("migrations: " + m.error());
  }

  sqlite3* h = nullptr;
  check(sqlite3_open_v2((dir / "kivora.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), h, "open");
  check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), h, "begin");
  const std::string created = "2025-01-01T00:00:00.000Z";
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  // Tables are table-1000 to table-1049, all idle, with sort_order following insertion order.
  check(sqlite3_prepare_v2(h,
                           "INSERT INTO billiard_tables (id, business_id, name, type, status, sort_order, created_at, "
                           "updated_at) VALUES (?, ?, ?, 'standard', 'idle', ?, ?, ?)",
                           -1, &st, nullptr),
        h, "prepare");
  for (int i = 0; i < kTables; ++i) {
    tables.push_back("table-" + std::to_string(1000 + i));
    const std::string name = "Table " + std::to_string(i + 1);
    sqlite3_bind_text(st, 1, tables.back().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kBusiness, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, i);
    sqlite3_bind_text(st, 5, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, created.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), h, "insert table");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_prepare_v2(h,
                           "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, "
                           "duration_minutes, rate_per_hour, amount, payment_method, is_unlimited, created_at, "
                           "updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, 1, ?, ?)",
                           -1, &st, nullptr),
        h, "prepare");
  // A year and a half of play up to three hours ago.
  const int64_t now = native::SystemClock().nowMillis();
  // The first session starts 540 days ago; session i starts at first + span·i / kSessions, so the
  // 200,000 starts are spread evenly and the last begins just before three hours ago.
  const int64_t first = now - 540 * kMillisPerDay;
  const int64_t span = now - 3 * 3'600'000 - first;
  for (int i = 0; i < kSessions; ++i) {
    const int64_t start = first + span * i / kSessions;
    // Lengths reach at most 179 minutes, so even the newest session has ended before now.
    const int minutes = 30 + (i * 37) % 150;
    const std::string id = "session-" + std::to_string(i), startIso = isoFromMillis(start),
                      endIso = isoFromMillis(start + minutes * kMillisPerMinute);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kBusiness, -1, SQLITE_STATIC);
    // 7 and 50 share no factor, so each run of 50 consecutive sessions uses every table once: i =
    // 1 gives table-1007, i = 8 gives table-1006.
    sqlite3_bind_text(st, 3, tables[(i * 7) % kTables].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, startIso.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, endIso.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 6, minutes);
    sqlite3_bind_double(st, 7, 500.0 + (i % 40) * 50);
    // One session in three is paid by card, the rest in cash.
    sqlite3_bind_text(st, 8, i % 3 == 0 ? "card" : "cash", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, startIso.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 10, endIso.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), h, "insert session");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // One commit for all 200,000 rows.
  check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit");
  sqlite3_close(h);
  return tables;
}

// --- the two pages, whatever carries their lines

struct Arrival {
  Clock::time_point at;
  std::string line;
};

// One page: what it has received, stamped on arrival.
struct Page {
  // Lines leave the inbox only when Runner clears both pages after each action or read.
  std::deque<Arrival> inbox;
};

// The transport under test: hands a request line to page `page` and runs the
// event loop until `done` holds or the deadline passes.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send(int page, const std::string& line) = 0;
  virtual bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;
  Page pages[2];
};

class InProcess final : public Transport {
 public:
  explicit InProcess(asio::io_context& io, api::CoreApp& app) : io_(io), app_(app) {
    for (int p = 0; p < 2; ++p)
      clients_[p] = app_.connect([this, p](const std::string& line) { pages[p].inbox.push_back({Clock::now(), line}); });
  }
  ~InProcess() override {
    for (auto c : clients_) app_.disconnect(c);
  }
  void send(int page, const std::string& line) override { app_.receive(clients_[page], line); }
  // restart is needed because poll and run_one_for leave the context stopped once it runs out of
  // work; poll runs whatever is ready without blocking, and only when nothing ran does it wait up
  // to 5 ms, so `done` and the deadline are checked between handlers.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      io_.restart();
      if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  asio::io_context& io_;
  api::CoreApp& app_;
  // Filled by connect in the constructor and released by disconnect in the destructor.
  api::CoreApp::ClientId clients_[2]{};
};

class OverServe final : public Transport {
 public:
  // Connects both pages synchronously to serve's loopback port, upgrades at /bridge with the
  // printed token, sends text frames, and arms a read on each page before any request goes out.
  OverServe(uint16_t port, const std::string& token) {
    for (int p = 0; p < 2; ++p) {
      auto& ws = ws_[p];
      ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
      // The page's side as browsers open it: Nagle's algorithm off.
      beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
      ws->handshake("127.0.0.1", "/bridge?token=" + token);
      ws->text(true);
      read(p);
    }
  }
  void send(int page, const std::string& line) override {
    // Requests are small and one at a time; the write completes at once.
    beast::error_code ec;
    ws_[page]->write(asio::buffer(line), ec);
    if (ec) die("write: " + ec.message());
  }
  // The same loop as InProcess; here the pending async reads keep the context busy, and arrivals
  // are recorded only while this runs.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      io_.restart();
      if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void read(int p) {
    ws_[p]->async_read(buffers_[p], [this, p](beast::error_code ec, size_t) {
      // Stamped before the error check and the copy, so the figure ends when the frame was read.
      const auto at = Clock::now();
      if (ec) die("read: " + ec.message());
      pages[p].inbox.push_back({at, beast::buffers_to_string(buffers_[p].data())});
      // Emptied so the next message is not appended to this one, then the read is armed again; the
      // chain ends only through die.
      buffers_[p].consume(buffers_[p].size());
      read(p);
    });
  }

  // Declared before the streams, so the streams are destroyed first and never outlive the context
  // they run on.
  asio::io_context io_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_[2];
  beast::flat_buffer buffers_[2];
};

// --- the actions

struct Figures {
  // One entry per action, in milliseconds from the hand-over of the request.
  std::vector<double> reply, seen;  // milliseconds
  std::vector<double> hello;         // app.hello's reply, before each start
};

// The pointer points into `floor` and is valid only while that Json lives unchanged.
const Json* tableIn(const Json& floor, const std::string& tableId) {
  if (!floor.contains("tables")) return nullptr;
  for (const auto& t : floor["tables"])
    if (t["id"] == tableId) return &t;
  return nullptr;
}

// The first line in `inbox` (from `from` on) that is the floor event of a
// ready floor satisfying `test`; its position, or -1.
int findFloor(const Page& page, size_t from, const std::function<bool(const Json&)>& test, Json* out = nullptr) {
  for (size_t i = from; i < page.inbox.size(); ++i) {
    const std::string& line = page.inbox[i].line;
    // A cheap substring test skips replies and other events before any parse.
    if (line.find("\"event\":\"floor\"") == std::string::npos) continue;
    // Parses without exceptions: malformed text comes back discarded and is skipped.
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || msg["data"]["ready"] != true) continue;
    if (test(msg["data"])) {
      if (out) *out = std::move(msg["data"]);
      return static_cast<int>(i);
    }
  }
  return -1;
}

int findReply(const Page& page, size_t from, int64_t id, Json* out = nullptr) {
  // The trailing comma keeps id 1 from matching a line with id 12; the parse then checks that the
  // id is the message's own.
  const std::string key = "\"id\":" + std::to_string(id) + ",";
  for (size_t i = from; i < page.inbox.size(); ++i) {
    if (page.inbox[i].line.find(key) == std::string::npos) continue;
    Json msg = Json::parse(page.inbox[i].line, nullptr, false);
    if (!msg.is_discarded() && msg["id"] == id) {
      if (out) *out = std::move(msg);
      return static_cast<int>(i);
    }
  }
  return -1;
}

class Runner {
 public:
  explicit Runner(Transport& t) : t_(t) {}

  // Both pages on the floor, the floor loaded with every table.
  void open(const std::vector<std::string>& tables) {
    for (int p = 0; p < 2; ++p) {
      t_.send(p, Json{{"id", nextId_++}, {"cmd", "app.setLocale"}, {"args", {{"locale", "en"}}}}.dump());
      t_.send(p, Json{{"id", nextId_++}, {"cmd", "floor.show"}}.dump());
    }
    auto loaded = [&](const Json& f) { return f["tables"].size() == tables.size(); };
    if (!t_.runUntil([&] { return findFloor(t_.pages[0], 0, loaded) >= 0 && findFloor(t_.pages[1], 0, loaded) >= 0; },
                     std::chrono::seconds(60)))
      die("the floor did not open with every table");
  }

  // One action by page 0; `changed` says whether a floor shows its effect.
  void act(const Json& request, const std::function<bool(const Json&)>& changed, std::vector<double>& reply,
           std::vector<double>& seen, Json* seenFloor) {
    const int64_t id = nextId_++;
    Json req = request;
    req["id"] = id;
    const std::string line = req.dump();
    // Inbox positions before sending, so lines already there are never matched.
    const size_t from0 = t_.pages[0].inbox.size(), from1 = t_.pages[1].inbox.size();
    // t0 is taken before send, so the hand-over itself counts in both figures.
    const auto t0 = Clock::now();
    t_.send(0, line);
    int r = -1, s = -1;
    if (!t_.runUntil(
            [&] {
              // Each index is searched for only until found and then kept, so the loop waits for
              // whichever of the two comes last.
              if (r < 0) r = findReply(t_.pages[0], from0, id);
              if (s < 0) s = findFloor(t_.pages[1], from1, changed);
              return r >= 0 && s >= 0;
            },
            std::chrono::seconds(30)))
      die("no answer to " + line);
    Json answer;
    // Searched again, now copying the message, since the wait kept only positions.
    findReply(t_.pages[0], from0, id, &answer);
    // A refused command ends the run instead of being timed.
    if (answer["ok"] != true) die("refused: " + answer.dump());
    findFloor(t_.pages[1], from1, changed, seenFloor);
    // Times come from the arrival stamps, not from when the loop noticed them, so the 5 ms wait in
    // runUntil does not inflate them.
    reply.push_back(std::chrono::duration<double, std::milli>(t_.pages[0].inbox[r].at - t0).count());
    seen.push_back(std::chrono::duration<double, std::milli>(t_.pages[1].inbox[s].at - t0).count());
    // What is kept from here on is only what the next action can match.
    for (auto& p : t_.pages) p.inbox.clear();
  }

  // A read that changes nothing: the way there and back alone.
  void read(std::vector<double>& took) {
    const int64_t id = nextId_++;
    const std::string line = Json{{"id", id}, {"cmd", "app.hello"}}.dump();
    const size_t from = t_.pages[0].inbox.size();
    const auto t0 = Clock::now();
    t_.send(0, line);
    int r = -1;
    if (!t_.runUntil([&] { return (r = findReply(t_.pages[0], from, id)) >= 0; }, std::chrono::seconds(30)))
      die("no answer to " + line);
    took.push_back(std::chrono::duration<double, std::milli>(t_.pages[0].inbox[r].at - t0).count());
    // Cleared as after an action, so stale lines never satisfy the next search.
    for (auto& p : t_.pages) p.inbox.clear();
  }

  // Each action is one app.hello timing, then a start on table i modulo the table count and an end
  // of that same session, so the table is idle again before the next.
  void run(const std::vector<std::string>& tables, int actions, Figures& start, Figures& end) {
    for (int i = 0; i < actions; ++i) {
      read(start.hello);
      const std::string& table = tables[i % tables.size()];
      Json floor;
      act(Json{{"cmd", "floor.startSession"},
               {"args", {{"tableId", table}, {"tariffId", nullptr}, {"isUnlimited", true}}}},
          [&](const Json& f) {
            const Json* t = tableIn(f, table);
            return t && !(*t)["activeSession"].is_null();
          },
          start.reply, start.seen, &floor);
      // Read from the floor page 1 saw; act filled it, and the start test guarantees the table is
      // there with an active session.
      const std::string session = (*tableIn(floor, table))["activeSession"]["id"];
      act(Json{{"cmd", "floor.endSession"},
               {"args",
                {{"sessionId", session}, {"tableId", table}, {"amount", "1500"}, {"paymentMethod", "cash"}}}},
          [&](const Json& f) {
            const Json* t = tableIn(f, table);
            return t && (*t)["activeSession"].is_null();
          },
          end.reply, end.seen, nullptr);
    }
  }

 private:
  Transport& t_;
  int64_t nextId_ = 1;
};

// Sorts a copy. Nearest rank with rounding: 200 values give index 100 for p = 0.5 and 197 for p =
// 0.99 (197.01 rounded). Empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// --- serve as a child process

class ServeChild {
 public:
  explicit ServeChild(const fs::path& home) {
    int fds[2];
    // Both ends close on exec; the dup2 below gives the child a copy of the write end as its
    // stdout without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child's stderr goes to /dev/null; only its stdout, the pipe, is read.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + home.string());
    env.push_back("KIVORA_CLOUD_AUTOSTART=0");  // no built-in service in the figures
    // Port 0 leaves the choice of port to serve, which prints its URL on stdout for main to read.
    std::vector<std::string> args = {KIVORA_CLI_PATH, "serve", "--port", "0"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, KIVORA_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(devNull);
    if (rc != 0) die("cannot start serve");
    out_ = fds[0];
  }
  // SIGTERM, then waitpid, so the child is reaped before the pipe closes.
  ~ServeChild() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  // Reads one byte at a time so nothing past the newline is taken, polling in 100 ms slices until
  // the deadline; on end of file, error or timeout it returns what it has, which then fails main's
  // pattern.
  std::string readLine(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Prints p50, p99 and max of both ways side by side, then through-serve divided by in-process for
// p50 and p99.
void report(const char* what, const Figures& in, const Figures& over) {
  auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
    const double a50 = percentile(a, 0.5), a99 = percentile(a, 0.99), b50 = percentile(b, 0.5),
                 b99 = percentile(b, 0.99);
    std::printf("| %-26s | %8.3f | %8.3f | %8.3f | %8.3f | %8.3f | %8.3f | %5.2fx | %5.2fx |\n", name, a50, a99,
                *std::max_element(a.begin(), a.end()), b50, b99, *std::max_element(b.begin(), b.end()), b50 / a50,
                b99 / a99);
  };
  std::printf("| %-26s |          in-process (ms)       |          through serve (ms)    | ratio          |\n", what);
  std::printf("| %-26s | %8s | %8s | %8s | %8s | %8s | %8s | %6s | %6s |\n", "", "p50", "p99", "max", "p50", "p99", "max",
              "p50", "p99");
  row("acting page's reply", in.reply, over.reply);
  row("other page's floor", in.seen, over.seen);
  // The hello row appears only when the in-process run recorded reads.
  if (!in.hello.empty()) row("a read (app.hello)", in.hello, over.hello);
}

}  // namespace

int main(int argc, char** argv) {
  int actions = 200;
  for (int i = 1; i < argc; ++i) {
    // A value that is no number reads as 0 and is raised to 1; any other argument prints the usage
    // and ends the run.
    if (std::string(argv[i]) == "--actions" && i + 1 < argc)
      actions = std::max(1, std::atoi(argv[++i]));
    else
      die("usage: serve_bench [--actions N]");
  }
  const fs::path home = fs::temp_directory_path() / ("kivora-serve-bench-" + std::to_string(::getpid()));
  std::printf("building the hall: %d tables, %d ended sessions ...\n", kTables, kSessions);
  std::fflush(stdout);
  const std::vector<std::string> tables = buildWorld(home);

  Figures inStart, inEnd, overStart, overEnd;
  {
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    asio::io_context io(1);
    auto core = native::NativeCore::create(io);
    if (!core) die(core.error());
    (*core)->app().start();
    {
      InProcess transport(io, (*core)->app());
      Runner runner(transport);
      runner.open(tables);
      runner.run(tables, actions, inStart, inEnd);
    }
    // The core is destroyed first, then one poll runs any handlers still queued before the context
    // goes out of scope.
    core->reset();
    io.restart();
    io.poll();
  }
  {
    // The in-process run ended every session it started, so serve opens the same idle floor with
    // `actions` more ended sessions in the history.
    ServeChild serve(home);
    const std::string url = serve.readLine(std::chrono::seconds(60));
    std::smatch m;
    // The first stdout line must be the URL with the port and a hex token; anything else,
    // including an empty line after a timeout, stops the run.
    if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")))
      die("serve did not start: " + url);
    OverServe transport(static_cast<uint16_t>(std::stoi(m[1])), m[2]);
    Runner runner(transport);
    runner.open(tables);
    runner.run(tables, actions, overStart, overEnd);
  }
  // Both blocks have closed, so serve has been terminated and the core destroyed before the files
  // are removed.
  fs::remove_all(home);

  std::printf("\n%d tables, %d sessions of history; %d starts and %d ends of play, one at a time\n\n", kTables,
              kSessions, actions, actions);
  report("start play", inStart, overStart);
  report("end play", inEnd, overEnd);
  return 0;
}
