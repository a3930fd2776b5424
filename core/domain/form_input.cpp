#include "core/domain/form_input.h"

namespace kivora::domain {

std::string trim(const std::string& t) { return t; }
std::optional<std::string> trimmedOrNone(const std::string& t) {
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<int64_t> readLeadingInteger(const std::string&) { return std::nullopt; }
std::optional<double> readDecimal(const std::string&) { return std::nullopt; }
double readAmountField(const std::string&) { return 0; }

}  // namespace kivora::domain
