#include "core/util/listeners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivora {
namespace {

// Listeners that change the list while they are called: one removed before
// its turn is skipped (an owner unsubscribing on its way out is never called
// after), one added waits for the next notify, and removing oneself is fine.
TEST(Listeners, ChangesDuringANotifyTakeEffectInOrder) {
  Listeners<const std::string&> list;
  std::vector<std::string> calls;
  int second = 0;
  int third = 0;
  const int first = list.add([&](const std::string& what) {
    calls.push_back("first " + what);
    list.remove(second);
    list.add([&](const std::string& w) { calls.push_back("added " + w); });
  });
  second = list.add([&](const std::string& what) { calls.push_back("second " + what); });
  third = list.add([&](const std::string& what) {
    calls.push_back("third " + what);
    list.remove(third);
  });
  list.notify("a");
  EXPECT_EQ(calls, (std::vector<std::string>{"first a", "third a"}));

  calls.clear();
  list.remove(first);
  list.notify("b");
  EXPECT_EQ(calls, (std::vector<std::string>{"added b"}));
  EXPECT_FALSE(list.empty());
}

}  // namespace
}  // namespace kivora
