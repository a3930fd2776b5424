// The application window with the embedded web view, behind a small interface
// so that each platform brings its own backend (GTK + WebKitGTK here; a
// WebView2 backend fits the same shape). The backend owns the toolkit's
// thread: every callback below runs there, and only post() may be called
// from another thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"

namespace kivora::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Kivora Billiard";
  int width = 1024;  // inner size, logical pixels
  int height = 720;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool focused = true;
  bool inTaskBar = true;
  std::string startUrl;  // the page the window opens
  // Where the web view keeps its own storage (the UI's preferences) and its
  // caches; both per user and kept between runs.
  std::string webDataDir;
  std::string webCacheDir;
  bool developerTools = false;
  // Let the web view draw through the GPU. The floor is light work for the
  // CPU renderer, which starts sooner and keeps no GL buffers.
  bool gpu = false;
};

// What the window tells its owner.
struct WindowEvents {
  using Reply = std::function<void(const std::string& line)>;
  // A new document was committed in the window.
  std::function<void()> onPageStart;
  // The document has finished loading.
  std::function<void()> onPageLoaded;
  // A bridge request line from the page; `reply` may be called from any
  // thread, exactly once.
  std::function<void(std::string line, Reply reply)> onRequest;
  // The page says it is ready ("floor": the floor is drawn).
  std::function<void(const std::string& what)> onReady;
  // A result of the test probe script (only when one was given).
  std::function<void(const std::string& result)> onProbe;
  // The window was closed.
  std::function<void()> onClosed;
  // A start-up step of the window, for tracing a slow start.
  std::function<void(const char* step)> onTrace;
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Runs the toolkit's loop until the window is closed or quit() is called.
  virtual Status run() = 0;
  // Runs `fn` on the window's thread; callable from any thread, also after
  // the loop has ended (then `fn` is dropped).
  virtual void post(std::function<void()> fn) = 0;
  // An event line for the current page (window's thread).
  virtual void deliver(const std::string& line) = 0;
  // Runs a script in the page (window's thread); its result arrives through
  // onProbe.
  virtual void runProbe(const std::string& script) = 0;
  // Closes the window as the close button does (window's thread).
  virtual void close() = 0;
};

// True when a window can be shown (a display is reachable).
bool displayAvailable();

// Creates the window; the page starts loading at once.
Result<std::unique_ptr<AppWindow>> createAppWindow(const WindowConfig& config, WindowEvents events);

}  // namespace kivora::desktop
