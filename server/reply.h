// What a request handler answers: an HTTP status and a JSON body. Every
// refusal carries the error body the application reads: `statusCode`, `code`
// and `message`.
#pragma once

#include <string>

#include "core/util/json.h"

namespace kivora::cloud {

struct Reply {
  int status = 200;
  Json body = Json::object();
};

inline Reply errorReply(int status, std::string code, std::string message) {
  return Reply{status, Json{{"statusCode", status}, {"code", std::move(code)}, {"message", std::move(message)}}};
}

// The members a request body must carry as text: the first one missing or of
// another type gives a 400 naming it.
inline std::optional<Reply> requireStrings(const Json& body, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!body.contains(name) || !body[name].is_string())
      return errorReply(400, "invalid_request", std::string(name) + " must be a string");
  }
  return std::nullopt;
}

}  // namespace kivora::cloud
