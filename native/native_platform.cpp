/*
 * Linux implementations of the core's platform services: locating the XDG directories, the wall
 * clock and time-zone offsets, random bytes, a log on stderr, a store holding one file per key,
 * and timers on a Boost.Asio io_context. Zone queries go to the time_zone.h helpers, reading the
 * system zoneinfo directory. The store turns each key into a path inside its directory and
 * replaces a file by writing a temporary, syncing it, then renaming it over the old one. The
 * timers keep each live timer in a map keyed by id; a callback runs only while its id is still in
 * that map.
 */
#include "native/native_platform.h"
#include "native/time_zone.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kivora::native {

namespace fs = std::filesystem;

namespace {
// The variable counts only when it is set to an absolute path; otherwise HOME plus the fallback is
// used. For example, with XDG_CONFIG_HOME unset and HOME=/home/u, the result is /home/u/.config/
// followed by kAppIdentifier.
Result<std::string> xdgDir(const char* var, const char* fallback) {
  const char* xdg = std::getenv(var);
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return (fs::path(xdg) / kAppIdentifier).string();
  const char* home = std::getenv("HOME");
  // With neither source available, an error goes back to the caller instead of a relative path.
  if (!home || !*home) return fail("No App config path was found!");
  return (fs::path(home) / fallback / kAppIdentifier).string();
}
}  // namespace

Result<std::string> configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> dataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

int64_t SystemClock::nowMillis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int SystemClock::localOffsetMinutes(int64_t unixMillis) const {
  // The division truncates toward zero, so -1500 ms maps to second -1 and -1 ms maps to second 0.
  time_t t = static_cast<time_t>(unixMillis / 1000);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC; for example 3600 gives 60 and -16200 gives -270.
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::optional<int> SystemClock::zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const {
  return native::zoneOffsetMinutes("/usr/share/zoneinfo", zone, unixMillis);
}

std::string SystemClock::localZoneName() const { return native::localZoneName(); }

void SystemRandom::fill(uint8_t* out, size_t count) {
  // Never throws into the core: OpenSSL's generator first, the kernel's
  // directly when OpenSSL cannot deliver. Ids made without randomness could
  // collide across devices, so with neither source the program stops.
  if (count <= static_cast<size_t>(INT32_MAX) && RAND_bytes(out, static_cast<int>(count)) == 1) return;
  size_t done = 0;
  while (done < count) {
    // getrandom may return fewer bytes than asked for, so the loop carries on from the current
    // offset. An interrupted call (EINTR) simply tries again.
    const ssize_t got = getrandom(out + done, count - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::fprintf(stderr, "[random] no system random source is available\n");
      std::abort();
    }
  }
}

void StderrLog::write(LogLevel level, const std::string& line) {
  // Only warnings get a prefix; every other level prints the line exactly as given.
  std::fprintf(stderr, "%s%s\n", level == LogLevel::Warn ? "warn: " : "", line.c_str());
}

Result<std::string> FileKeyValueStore::pathOf(const std::string& key) const {
  // Keys are fixed names of this program; refuse anything that could leave the directory.
  if (key.empty() || key.find_first_of("/\\") != std::string::npos || key[0] == '.') return fail("invalid storage key");
  return (fs::path(dir_) / key).string();
}

std::optional<std::string> FileKeyValueStore::get(const std::string& key) {
  auto p = pathOf(key);
  if (!p) return std::nullopt;
  std::ifstream in(*p, std::ios::binary);
  // A missing or unreadable file reads as absent, just like an invalid key.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status FileKeyValueStore::set(const std::string& key, const std::string& value) {
  auto p = pathOf(key);
  if (!p) return p.takeError();
  std::error_code ec;
  // An error creating the directory is not reported here; if the directory is still missing, the
  // open below fails and reports it.
  fs::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  const std::string tmp = *p + ".tmp";
  // Mode 0600 applies only when the file is created. The fchmod that follows also covers a
  // temporary that already existed with other permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + key);
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may accept only part of the buffer. A result of 0 or an error abandons the temporary, so
  // no partial value is ever left under the key.
  while (off < value.size()) {
    ssize_t n = ::write(fd, value.data() + off, value.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write " + key);
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the new contents are on disk before they replace the
  // old file; a reader sees either the whole old value or the whole new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + key);
  }
  if (::rename(tmp.c_str(), p->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + key);
  }
  return okStatus();
}

Status FileKeyValueStore::remove(const std::string& key) {
  auto p = pathOf(key);
  if (!p) return p.takeError();
  std::error_code ec;
  // Errors are ignored, so removing a key that has no file still succeeds.
  fs::remove(*p, ec);
  return okStatus();
}

// Held by shared_ptr so that pending waits can keep a weak_ptr to it and find out whether the
// timers object still exists.
struct AsioTimers::Impl : std::enable_shared_from_this<AsioTimers::Impl> {
  boost::asio::io_context& io;
  TimerId next = 1;
  // Every live timer by id; taking an entry out of the map is what stops its callback.
  std::map<TimerId, std::shared_ptr<boost::asio::steady_timer>> timers;
  explicit Impl(boost::asio::io_context& c) : io(c) {}

  // Unknown ids are ignored and a negative delay becomes 0. Before calling cb, the handler checks
  // three things: the wait was not cancelled, Impl still exists, and the id is still registered.
  void arm(TimerId id, int64_t delay, int64_t period, std::function<void()> cb) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    auto timer = it->second;
    timer->expires_after(std::chrono::milliseconds(std::max<int64_t>(0, delay)));
    std::weak_ptr<Impl> weak = shared_from_this();
    timer->async_wait([weak, id, period, cb = std::move(cb)](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->timers.count(id)) return;
      // A periodic timer re-arms before cb runs, so a clear(id) inside cb cancels the new wait as
      // well. Each period counts from when the handler runs, so a late tick pushes back all the
      // ticks after it. A one-shot timer leaves the map first, so clear(id) inside cb does
      // nothing.
      if (period > 0) {
        self->arm(id, period, period, cb);
      } else {
        self->timers.erase(id);
      }
      cb();
    });
  }
};

// ioContext must point to an io_context that outlives this object.
AsioTimers::AsioTimers(void* ioContext)
    : impl_(std::make_shared<Impl>(*static_cast<boost::asio::io_context*>(ioContext))) {}

AsioTimers::~AsioTimers() {
  // Cancelled waits complete with an error, and a handler already queued finds its id gone, so no
  // callback runs once the timers object is destroyed.
  for (auto& [id, t] : impl_->timers) t->cancel();
  impl_->timers.clear();
}

TimerId AsioTimers::setTimeout(int64_t delayMillis, std::function<void()> callback) {
  // Ids start at 1 and count up; an id is never handed out twice.
  TimerId id = impl_->next++;
  impl_->timers[id] = std::make_shared<boost::asio::steady_timer>(impl_->io);
  impl_->arm(id, delayMillis, 0, std::move(callback));
  return id;
}

TimerId AsioTimers::setInterval(int64_t periodMillis, std::function<void()> callback) {
  TimerId id = impl_->next++;
  // A period below 1 ms becomes 1 ms, so an interval cannot spin with zero delay. The first tick
  // also waits one full period.
  const int64_t period = std::max<int64_t>(1, periodMillis);
  impl_->timers[id] = std::make_shared<boost::asio::steady_timer>(impl_->io);
  impl_->arm(id, period, period, std::move(callback));
  return id;
}

void AsioTimers::clear(TimerId id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  // The erase matters as well as the cancel: a handler already queued with success still finds the
  // id missing and returns without running.
  it->second->cancel();
  impl_->timers.erase(it);
}

}  // namespace kivora::native
