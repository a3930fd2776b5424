// The bridge's request reading at its edge: nesting from the page, natively
// and in the WebAssembly build alike.
#include "core/api/bridge.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"

namespace kivora::api {
namespace {

// A request whose "args.value" is `depth` arrays deep.
std::string nestedRequest(size_t depth) {
  return R"({"id":7,"cmd":"x.echo","args":{"value":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

struct BridgeFixture : ::testing::Test {
  testing::CaptureLog log;
  CommandTable table{log};
  int runs = 0;

  void SetUp() override {
    // Copies and writes back what it was given, as commands with objects do.
    table.add("x.echo", {required("value", ArgType::Any)}, [this](const Args& a, Reply reply) {
      ++runs;
      reply(Json(a.json("value")));
    });
  }

  std::vector<Json> send(const std::string& text) {
    std::vector<Json> out;
    handleRequest(table, text, [&](std::string line) { out.push_back(Json::parse(line)); });
    return out;
  }
};

// Every copy and every write of a JSON value recurses once per level, so a
// request nested without bound would run the stack out (the worker's stack in
// the browser build is a few megabytes). Refused before any tree is built.
TEST_F(BridgeFixture, RequestsNestedBeyondTheLimitAreRefusedWithTheirId) {
  struct Case {
    size_t depth;
    bool accepted;
  };
  // "args" and the object around it take two levels.
  for (const Case& c :
       {Case{kMaxRequestDepth - 2, true}, Case{kMaxRequestDepth - 1, false}, Case{1000, false}, Case{100'000, false}}) {
    runs = 0;
    auto replies = send(nestedRequest(c.depth));
    ASSERT_EQ(replies.size(), 1u) << c.depth;
    EXPECT_EQ(replies[0]["id"], 7) << c.depth;
    EXPECT_EQ(replies[0]["ok"], c.accepted) << c.depth;
    EXPECT_EQ(runs, c.accepted ? 1 : 0) << c.depth;
    if (!c.accepted)
      EXPECT_EQ(replies[0]["error"],
                "invalid request: nested deeper than " + std::to_string(kMaxRequestDepth) + " levels")
          << c.depth;
  }
  // Nesting in an unknown member counts too, and a request with no readable id
  // still gets its one reply.
  auto noId = send(std::string(100'000, '[') + std::string(100'000, ']'));
  ASSERT_EQ(noId.size(), 1u);
  EXPECT_TRUE(noId[0]["id"].is_null());
  EXPECT_EQ(noId[0]["ok"], false);
}

}  // namespace
}  // namespace kivora::api
