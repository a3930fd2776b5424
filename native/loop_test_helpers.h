// For the network tests: the test's own thread runs the io_context that the
// client under test posts to, so every completion can be checked to arrive
// there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace kivora::native::testing {

// Runs handlers on this thread until `done` holds; false when the loop has
// nothing left to run or the deadline passes first.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    io.restart();
    if (io.run_one_until(deadline) == 0) return done();
  }
  return true;
}

// Runs every handler that is ready or becomes ready until the loop has no
// work left (bounded by the deadline). True when it ran out of work.
inline bool runToEnd(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (io.run_one_until(deadline) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return io.stopped();
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kivora::native::testing
