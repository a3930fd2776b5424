// Result<T>: a value or one line of English error text. Failures cross module
// boundaries this way; the core never throws across them. A failure may also
// carry a stable code naming its kind (empty when it has none), for callers
// that word it for people or act on it; the text stays the technical detail.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kivora {

struct Error {
  std::string message;
  std::string code;
};

inline Error fail(std::string message) { return Error{std::move(message), {}}; }
inline Error fail(std::string code, std::string message) { return Error{std::move(message), std::move(code)}; }
// The same failure told after `prefix` ("Serial write failed: "), its code kept.
inline Error prefixed(const std::string& prefix, Error e) {
  e.message.insert(0, prefix);
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  const std::string& code() const { return std::get<1>(v_).code; }
  Error takeError() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_->message; }
  const std::string& code() const { return err_->code; }
  Error takeError() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace kivora
