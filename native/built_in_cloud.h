// The built-in service: a hall with one PC and no server of its own still
// registers and works, because the program starts kivora-cloud on this
// machine when the service address in effect names this machine and nothing
// answers there.
//
// Who stops it: every program that uses the built-in service holds a shared
// lock on users.lock in the service's data folder (the kernel lets go of it
// when a program ends, also when it crashes). A program leaving tries for the
// lock alone; when it gets it, nobody else uses the service and it stops it,
// whoever started it (the service's process id is kept in kivora-cloud.pid and
// checked against the running program before any signal). start.lock keeps one
// program's start and another's stop from crossing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace kivora::native {

// Set to 0 to keep the program from starting the built-in service (the tests
// that expect nothing at the service address, or bring their own service).
inline constexpr const char* kCloudAutostartVariable = "KIVORA_CLOUD_AUTOSTART";
inline constexpr const char* kCloudProgramName = "kivora-cloud";

// The kivora-cloud that comes with `program` (a path to kivora-billiard):
// beside it (an installed prefix's bin/), else in the build tree's server/
// folder; empty when there is none.
std::string cloudProgramBeside(const std::string& program);

struct BuiltInCloudOptions {
  std::string listen;   // thisMachineListenAddress() (core/cloud/api_client.h)
  std::string program;  // kivora-cloud
  std::string dataDir;  // the service's data folder; its log and pid file too
  std::chrono::milliseconds wait = std::chrono::seconds(20);
};

class BuiltInCloud {
 public:
  enum class How {
    Started,  // started here
    Joined,   // already running, started by another program of this user
    Foreign,  // something else answers at the address; left alone
  };

  // Makes sure the service answers at `options.listen`: joins the built-in
  // one running, leaves anything else answering alone, or starts it and waits
  // (bounded) until it answers. Fails with a sentence naming the log.
  static Result<std::unique_ptr<BuiltInCloud>> ensure(const BuiltInCloudOptions& options);
  // Lets go of the service; stops it when no other program uses it.
  ~BuiltInCloud();
  BuiltInCloud(const BuiltInCloud&) = delete;
  BuiltInCloud& operator=(const BuiltInCloud&) = delete;

  How how() const { return how_; }
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return log_; }

 private:
  BuiltInCloud() = default;
  How how_ = How::Foreign;
  pid_t pid_ = -1;
  bool child_ = false;  // ours to reap
  int usersFd_ = -1;
  std::string dataDir_;
  std::string log_;
  std::string program_;
};

// What the hosts (serve, the window) call before the core starts: reads the
// service address the core will use, and when it names this machine and the
// autostart is not switched off, ensures the built-in service with its data
// in $XDG_DATA_HOME/app.kivora.billiard/cloud. Nothing (no error) when the
// service is elsewhere or switched off. `status` receives one line for the
// user about what happened ("" when nothing did).
Result<std::unique_ptr<BuiltInCloud>> startBuiltInCloud(std::string* status);

}  // namespace kivora::native
