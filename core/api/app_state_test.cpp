// The `app` event's members, as the page's types are held to them
// (web/src/bridge/floorSnapshot.keys.json, parts app, appAuth, appSync and
// appService).
#include "core/api/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace kivora::api {
namespace {

// Only the top-level member names are gathered; nested objects are compared by calling this again
// on them, and sorting makes the comparison ignore the order the object keeps its members in.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(AppState, HasExactlyTheMembersThePageIsBuiltFor) {
  // The key list is reached from the locales directory the build passes as KIVORA_LOCALES_DIR;
  // ASSERT_TRUE stops the test here when the file cannot be opened.
  std::ifstream in(std::string(KIVORA_LOCALES_DIR) + "/../../web/src/bridge/floorSnapshot.keys.json");
  ASSERT_TRUE(in.good());
  const Json shape = Json::parse(in);
  auto listed = [&](const char* part) {
    auto keys = shape[part].get<std::vector<std::string>>();
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // Setting email and business id turns "user" and "business" into objects instead of null, so the
  // last two checks can look inside them.
  AppState s;
  s.auth.email = "op@hall.test";
  s.auth.businessId = "biz-1";
  const Json j = s.toJson();
  EXPECT_EQ(keysOf(j), listed("app"));
  EXPECT_EQ(keysOf(j["auth"]), listed("appAuth"));
  EXPECT_EQ(keysOf(j["sync"]), listed("appSync"));
  EXPECT_EQ(keysOf(j["service"]), listed("appService"));
  EXPECT_EQ(j["auth"]["user"], (Json{{"email", "op@hall.test"}}));
  EXPECT_EQ(j["auth"]["business"]["id"], "biz-1");
}

}  // namespace
}  // namespace kivora::api
