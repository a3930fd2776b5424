#include "native/native_core.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "light/native_light_bridge.h"
#include "native/native_http.h"
#include "native/native_platform.h"
#include "native/native_web_socket.h"
#include "native/sql_service.h"

namespace kivora::native {

struct NativeCore::Platform {
  explicit Platform(boost::asio::io_context& io, const std::string& dir) : sql(dir), kv(dir), timers(&io) {}
  SqlService sql;
  FileKeyValueStore kv;
  SystemClock clock;
  SystemRandom random;
  StderrLog log;
  AsioTimers timers;
};

Result<std::unique_ptr<NativeCore>> NativeCore::create(boost::asio::io_context& io) {
  auto dir = native::configDir();
  if (!dir) return dir.takeError();
  std::unique_ptr<NativeCore> core(new NativeCore());
  core->configDir_ = *dir;
  core->platform_ = std::make_unique<Platform>(io, *dir);
  Platform& p = *core->platform_;
  // Plain TCP relay exchanges run on the core's io_context itself; the
  // others on the bridge's workers, their completions posted back to it.
  core->light_ = std::make_unique<light::NativeLightBridge>(io);
  // Transfers run on the HTTP client's own network thread; the WebSocket is
  // asynchronous on the core's io_context itself.
  core->http_ = std::make_unique<NativeHttpClient>(io);
  core->webSocket_ = std::make_unique<NativeWebSocket>(io);
  api::CorePlatform platform{
      [&p]() -> Result<std::unique_ptr<Database>> {
        auto name = p.sql.load(kConnectionName);
        if (!name) return name.takeError();
        return std::unique_ptr<Database>(std::make_unique<SqlServiceDatabase>(p.sql, *name));
      },
      p.kv,
      p.clock,
      p.timers,
      p.random,
      p.log,
      core->light_.get(),
      core->http_.get(),
      core->webSocket_.get(),
  };
  core->app_ = std::make_unique<api::CoreApp>(std::move(platform));
  return core;
}

NativeCore::~NativeCore() {
  app_.reset();
  webSocket_.reset();
  http_.reset();
  light_.reset();
  platform_.reset();
}

}  // namespace kivora::native
