// Shared by the fuzz targets: a log that keeps nothing (a target runs
// millions of inputs) and a check that stops the run with a message, so a
// broken promise of the code under test is reported like a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/platform/log.h"

namespace kivora::fuzz {

class NullLog : public Log {
 public:
  void write(LogLevel, const std::string&) override {}
};

[[noreturn]] inline void failCheck(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace kivora::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kivora::fuzz::failCheck(#cond, __FILE__, __LINE__))
