/*
 * Starts the desktop app. It checks for a display, prepares private web data and cache folders,
 * then runs the core on an Asio thread while the window runs on the main thread. The two sides
 * meet through a shared CoreSide, touched only by handlers posted to the io_context, and through a
 * shared_future. The future gives core-thread code the window pointer once it exists, or null if
 * the window could not be made. Window events post requests to the core, and core events post
 * lines back through the window's own queue. On close, the core objects are destroyed on the core
 * thread before that thread is joined and the window is freed.
 */
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/desktop/app_url.h"
#include "host/desktop/desktop.h"
#include "host/desktop/desktop_bridge.h"
#include "host/desktop/window.h"
#include "native/built_in_cloud.h"
#include "native/native_core.h"
#include "native/native_platform.h"

namespace kivora::desktop {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// XDG_CACHE_HOME is used only when it is set, non-empty and absolute; a relative value falls back
// to HOME/.cache. The app identifier is appended either way.
Result<std::string> cacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return (fs::path(xdg) / native::kAppIdentifier).string();
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("No App cache path was found!");
  return (fs::path(home) / ".cache" / native::kAppIdentifier).string();
}

// create_directories also succeeds for a folder that already exists. Mode 0700 then limits the
// folder to its owner, including a folder made by an earlier run.
Status makePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return okStatus();
}

// An empty result means "no probe". A missing or unreadable file also gives an empty string,
// because the stream reads nothing.
std::string readProbe(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return {};
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// KIVORA_DESKTOP_TRACE=1 prints the start-up steps with their times on
// standard error, to see where a slow start goes.
struct StartTrace {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  bool on = std::getenv("KIVORA_DESKTOP_TRACE") != nullptr;
  // Each step prints the milliseconds since the trace object was made, not since the previous
  // step.
  void operator()(const char* step) const {
    if (!on) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::fprintf(stderr, "[desktop] +%lld ms %s\n", static_cast<long long>(ms.count()), step);
  }
};

// Everything that lives on the core's thread.
struct CoreSide {
  // The built-in service, when this program started or joined it; let go
  // of after the core.
  std::unique_ptr<native::BuiltInCloud> cloud;
  std::unique_ptr<native::NativeCore> core;
  std::unique_ptr<DesktopBridge> bridge;
};

}  // namespace

int runDesktop() {
  // A separate clock, used for the "floor drawn" time, which is printed whether or not tracing is
  // on.
  const auto started = std::chrono::steady_clock::now();
  const StartTrace trace;
  if (!displayAvailable()) {
    std::fprintf(stderr,
                 "kivora-billiard: no display is available for the window; run \"kivora-billiard serve\" "
                 "and open the address it prints in a browser\n");
    return kNoDisplayStatus;
  }
  trace("display open");

  auto data = native::dataDir();
  auto cache = cacheDir();
  if (!data || !cache) {
    std::fprintf(stderr, "kivora-billiard: %s\n", (!data ? data.error() : cache.error()).c_str());
    return 1;
  }
  WindowConfig config;
  config.startUrl = kStartUrl;
  config.webDataDir = *data + "/webview";
  config.webCacheDir = *cache + "/webview";
  config.developerTools = std::getenv("KIVORA_DEVTOOLS") != nullptr;
  config.gpu = std::getenv("KIVORA_GPU") != nullptr;
  // Both folders must exist before the window's website data manager is pointed at them.
  for (const std::string& dir : {config.webDataDir, config.webCacheDir}) {
    if (auto made = makePrivateDir(dir); !made) {
      std::fprintf(stderr, "kivora-billiard: %s\n", made.error().c_str());
      return 1;
    }
  }

  // The core starts on its own thread while the window is being built.
  asio::io_context io;
  // The work guard keeps io.run() from returning while the queue is briefly empty; resetting it at
  // the end is what lets the thread finish.
  auto work = asio::make_work_guard(io);
  std::thread coreThread([&io] { io.run(); });
  auto side = std::make_shared<CoreSide>();
  std::unique_ptr<AppWindow> window;
  // Stays null if the window fails to build; the callbacks below check it before use.
  AppWindow* win = nullptr;  // set before the first event can reach it
  std::promise<AppWindow*> windowReady;
  // Shared so that several lambdas can copy it. Its get() blocks the core thread until the main
  // thread has stored the window pointer or null.
  std::shared_future<AppWindow*> windowFuture = windowReady.get_future().share();
  int status = 0;

  // This first handler runs on the core thread while the main thread builds the window. It writes
  // status, which the main thread reads only after the join.
  asio::post(io, [&io, side, windowFuture, &status, &trace] {
    // The service first, so the sign-in finds it answering; the window is
    // being built meanwhile.
    std::string cloudStatus;
    // A failure of the built-in service is only a warning; the core still starts.
    if (auto cloud = native::startBuiltInCloud(&cloudStatus); !cloud) {
      std::fprintf(stderr, "warn: [desktop] %s\n", cloud.error().c_str());
    } else {
      side->cloud = std::move(*cloud);
      if (!cloudStatus.empty()) std::fprintf(stderr, "[desktop] %s\n", cloudStatus.c_str());
      trace("built-in service checked");
    }
    auto core = native::NativeCore::create(io);
    if (!core) {
      std::fprintf(stderr, "kivora-billiard: %s\n", core.error().c_str());
      // Waits for the window so that the failure can close it. If the window was never made, there
      // is nothing to close.
      AppWindow* w = windowFuture.get();
      status = 1;
      // The window's close must run on the window's own thread, so it is posted there.
      if (w) w->post([w] { w->close(); });
      return;
    }
    side->core = std::move(*core);
    // The device commands share the core's light bridge.
    side->bridge = std::make_unique<DesktopBridge>(
        side->core->app(), side->core->light(), [windowFuture](const std::string& line) {
          // Each event first waits for the window pointer, then hands the line to the window
          // thread. With no window the line is dropped.
          AppWindow* w = windowFuture.get();
          if (w) w->post([w, line] { w->deliver(line); });
        });
    side->core->app().start();
    trace("core started (database open and migrated)");
  });

  const std::string probe = readProbe(kProbeVariable);
  const std::string startProbe = readProbe(kStartProbeVariable);
  bool floorReported = false;
  bool startProbeRun = false;
  WindowEvents events;
  bool firstRequest = true;
  // A committed load means a new document, so the bridge drops the old page's connection on the
  // core thread. If the bridge does not exist yet, request attaches a page on first use.
  events.onPageStart = [&io, side, &trace] {
    trace("page committed");
    asio::post(io, [side] {
      if (side->bridge) side->bridge->attachPage();
    });
  };
  // The start probe runs at most once per process, after the first page load, and only if a window
  // exists.
  events.onPageLoaded = [&] {
    if (startProbe.empty() || startProbeRun || !win) return;
    startProbeRun = true;
    win->runProbe(startProbe);
  };
  // firstRequest is touched only on the window thread, which is where this callback runs.
  events.onRequest = [&io, side, &trace, &firstRequest](std::string line, WindowEvents::Reply reply) {
    if (firstRequest) trace("first bridge request");
    firstRequest = false;
    asio::post(io, [side, line = std::move(line), reply = std::move(reply)] {
      if (side->bridge) return side->bridge->request(line, reply);
      // Posted handlers run in order on the one core thread, so the core's creation step has
      // already run. A null bridge therefore means creation failed or shutdown has begun.
      reply(R"({"id":null,"ok":false,"error":"the application core is not running"})");
    });
  };
  events.onReady = [&](const std::string& what) {
    // Only the first "floor" notice counts, timed from the start of runDesktop.
    if (what != "floor" || floorReported) return;
    floorReported = true;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("[desktop] floor drawn in %lld ms\n", static_cast<long long>(ms));
    std::fflush(stdout);
    if (!probe.empty() && win) win->runProbe(probe);
  };
  events.onProbe = [](const std::string& result) {
    std::printf("[desktop] probe: %s\n", result.c_str());
    std::fflush(stdout);
  };

  // onTrace is set only when tracing is on, so the window skips its trace calls otherwise.
  if (trace.on) events.onTrace = [&trace](const char* step) { trace(step); };
  auto created = createAppWindow(config, std::move(events));
  if (!created) {
    std::fprintf(stderr, "kivora-billiard: could not open the window: %s\n", created.error().c_str());
    status = 1;
  } else {
    window = std::move(*created);
    win = window.get();
    trace("window shown");
  }
  // Set whether or not creation worked, so a core-thread get() is released, with null when the
  // window failed.
  windowReady.set_value(win);

  if (window) {
    // run returns once the window's event loop ends.
    if (auto ran = window->run(); !ran) {
      std::fprintf(stderr, "kivora-billiard: the window's event loop failed: %s\n", ran.error().c_str());
      status = 1;
    }
  }

  // The window is closed: end the core on its own thread, then the thread.
  asio::post(io, [side] {
    side->bridge.reset();
    side->core.reset();  // lets device commands already started finish
    side->cloud.reset();  // stops the built-in service unless another program uses it
  });
  // Dropping the guard lets run() return once the queue is empty, so the join below completes.
  work.reset();
  coreThread.join();
  // The window is freed only after the core thread has stopped, so no event post can still reach
  // it.
  window.reset();
  return status;
}

}  // namespace kivora::desktop
