// The desktop window's side of the bridge, on the core's thread: which
// requests the page may make, where each goes, and how replies and events
// find their way back. Free of any window toolkit, so every window backend
// shares the same rules.
//
// The page may call the commands of the core's command table and the host's
// two device commands (billiard_toggle_light, billiard_list_serial_ports);
// any other request is refused before anything runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/api/core_app.h"
#include "core/platform/light_bridge.h"

namespace kivora::desktop {

class DesktopBridge {
 public:
  // One line for the page: a reply (answering a request) or an event.
  using Send = std::function<void(const std::string& line)>;

  // `light` may be null (no device commands). `events` receives the core's
  // event lines for the page that is attached.
  DesktopBridge(api::CoreApp& app, LightBridge* light, Send events);
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  // A new document in the window: the previous page's connection ends (its
  // late replies are dropped) and a new one starts.
  void attachPage();
  // The window is going away.
  void detachPage();

  // One request line from the attached page; `reply` runs exactly once with
  // the reply line, now or later, on the core's thread.
  void request(std::string_view line, Send reply);

  // Whether the page may call `command` at all.
  bool allowed(const std::string& command) const;

 private:
  struct Page;
  void onCoreLine(const std::shared_ptr<Page>& page, const std::string& line);

  api::CoreApp& app_;
  LightBridge* light_;
  Send events_;
  std::shared_ptr<Page> page_;
};

// The refusal text for a request outside what the window may call.
std::string refusedText(const std::string& command);

}  // namespace kivora::desktop
