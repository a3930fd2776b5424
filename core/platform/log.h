// Console log. Lines carry their component prefix ("[migrations] ...").
// Nothing logged ever contains a password, token or secret.
#pragma once

#include <string>

namespace kivora {

enum class LogLevel { Info, Warn };

class Log {
 public:
  virtual ~Log() = default;
  virtual void write(LogLevel level, const std::string& line) = 0;
  void info(const std::string& line) { write(LogLevel::Info, line); }
  void warn(const std::string& line) { write(LogLevel::Warn, line); }
};

}  // namespace kivora
