// Thread names as the kernel holds them: at most fifteen bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/system/thread_name.hpp"

namespace kavro::sys {
namespace {

// The comm file is read inside the new thread because thread-self resolves to whichever thread
// opens it. The join ends before the return, so seen is complete by then.
std::string named_in_a_thread(const std::string& name) {
  std::string seen;
  std::thread([&] {
    name_this_thread(name);
    std::ifstream in("/proc/thread-self/comm");
    std::getline(in, seen);
  }).join();
  return seen;
}

TEST(ThreadName, KeptUpToTheKernelLimitAndCutBeyondIt) {
  struct Case {
    std::string name;
    std::string kept;
  };
  // "sixteen-chars-xy" is one byte over the limit and loses just its y.
  const Case cases[] = {
      {"mpris", "mpris"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
  };
  for (const Case& c : cases) EXPECT_EQ(named_in_a_thread(c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace kavro::sys
