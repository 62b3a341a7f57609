/*
 * Checks that an accessor raced by eight threads yields one object, that later calls reach the
 * same one, and that two classes built on the template get separate objects.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/abc/singleton.hpp"

namespace zepra::common {
namespace {

// Written by the constructor alone and read after the joins, so a plain int suffices while
// construction happens once.
int constructions = 0;

class Counted : public Singleton<Counted> {
 public:
  int value = 0;

 private:
  friend class Singleton<Counted>;
  Counted() { ++constructions; }
};

class Other : public Singleton<Other> {
  friend class Singleton<Other>;
  Other() = default;
};

TEST(SingletonThreadedTest, OneInstancePerClassCreatedOnce) {
  std::vector<Counted*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Counted::instance(); });
  for (auto& thread : threads) thread.join();
  for (Counted* instance : seen) EXPECT_EQ(instance, &Counted::instance());
  EXPECT_EQ(constructions, 1);

  Counted::instance().value = 7;
  EXPECT_EQ(Counted::instance().value, 7);
  EXPECT_NE(static_cast<void*>(&Other::instance()), static_cast<void*>(&Counted::instance()));
}

}  // namespace
}  // namespace zepra::common
