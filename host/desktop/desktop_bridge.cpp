/*
 * Routes each page request either to the light host commands or to the core through one client
 * connection, and sorts each line the core sends into a reply or an event. A Page holds the core
 * client id and the reply callbacks still waiting, keyed by the request id's JSON text. attachPage
 * replaces the Page, and callbacks hold it only weakly, so core lines and device results meant for
 * a replaced page find nothing and are dropped. request attaches a page on first use if none is
 * attached yet.
 */
#include "host/desktop/desktop_bridge.h"

#include <utility>

#include "core/api/bridge.h"
#include "light/light_commands.h"

namespace kivora::desktop {

struct DesktopBridge::Page {
  api::CoreApp::ClientId client = 0;
  // Requests handed to the core, by their id as JSON text, until the reply.
  std::map<std::string, Send> pending;
};

std::string refusedText(const std::string& command) { return "command not allowed: " + command; }

DesktopBridge::DesktopBridge(api::CoreApp& app, LightBridge* light, Send events)
    : app_(app), light_(light), events_(std::move(events)) {}

DesktopBridge::~DesktopBridge() { detachPage(); }

void DesktopBridge::attachPage() {
  detachPage();
  auto page = std::make_shared<Page>();
  std::weak_ptr<Page> weak = page;
  // The callback holds only a weak pointer, so lines that arrive after the page is replaced or
  // detached fail to lock and are ignored.
  page->client = app_.connect([this, weak](const std::string& line) {
    if (auto p = weak.lock()) onCoreLine(p, line);
  });
  page_ = std::move(page);
}

void DesktopBridge::detachPage() {
  if (!page_) return;
  app_.disconnect(page_->client);
  page_.reset();
}

// A light host command is allowed only when a light bridge was given; any other command must be in
// the core's command table.
bool DesktopBridge::allowed(const std::string& command) const {
  if (light::isLightHostCommand(command)) return light_ != nullptr;
  return app_.commands().contains(command);
}

void DesktopBridge::request(std::string_view line, Send reply) {
  if (!page_) attachPage();
  api::ParsedRequest parsed = api::parseRequest(line);
  if (!parsed.ok) return reply(parsed.errorReply);
  const api::Request& req = parsed.request;
  if (!allowed(req.cmd)) return reply(api::encodeReply(req.id, fail(refusedText(req.cmd))));

  if (light::isLightHostCommand(req.cmd)) {
    std::weak_ptr<Page> weak = page_;
    // A request without args becomes an empty object, so the light command's argument binding
    // always receives an object.
    const Json args = req.args.is_null() ? Json::object() : req.args;
    light::callLightHostCommand(*light_, req.cmd, args, [weak, id = req.id, reply](Result<Json> result) {
      // The page that asked may have been replaced meanwhile.
      if (!weak.lock()) return;
      reply(api::encodeReply(id, result));
    });
    return;
  }

  Page& page = *page_;
  // Keying by the id's JSON text keeps the number 7 (key 7) apart from the string "7" (key "7",
  // with its quotes).
  std::string key = req.id.dump();
  if (page.pending.count(key))
    return reply(api::encodeReply(req.id, fail("invalid request: id " + key + " is already waiting for a reply")));
  page.pending.emplace(std::move(key), std::move(reply));
  // The original request line is handed to the core, not the parsed request.
  app_.receive(page.client, line);
}

void DesktopBridge::onCoreLine(const std::shared_ptr<Page>& page, const std::string& line) {
  // Replies start with their id; everything else the core sends is an event.
  if (line.rfind("{\"id\":", 0) == 0) {
    const Json doc = Json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("id")) {
      auto it = page->pending.find(doc["id"].dump());
      if (it != page->pending.end()) {
        Send reply = std::move(it->second);
        page->pending.erase(it);
        reply(line);
        return;
      }
    }
  }
  // Events are passed on only for the page that is still attached, and only if an event sink was
  // given.
  if (page == page_ && events_) events_(line);
}

}  // namespace kivora::desktop
