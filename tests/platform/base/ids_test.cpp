// 32-bit id tables: ranges, no early reuse, skip of live ids on wrap, strong references.
#include <plat/ids.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(IdTable, NeverIssuesZeroOrAllOnes) {
  plat::IdTable<int> low(0, 3);
  std::set<uint32_t> seen;
  for (int i = 0; i < 3; ++i) seen.insert(low.Add(i));
  EXPECT_EQ(seen, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(low.Add(9), 0u);  // full

  plat::IdTable<int> high(0xFFFFFFFDu, 0xFFFFFFFFu);
  EXPECT_EQ(high.Add(1), 0xFFFFFFFDu);
  EXPECT_EQ(high.Add(2), 0xFFFFFFFEu);
  EXPECT_EQ(high.Add(3), 0u);
}

TEST(IdTable, RemovedIdsAreNotReusedUntilTheRangeWraps) {
  plat::IdTable<std::string> t(100, 104);
  uint32_t a = t.Add("a");
  EXPECT_EQ(a, 100u);
  ASSERT_TRUE(t.Remove(a).has_value());
  EXPECT_FALSE(t.Find(a).has_value());
  // The next ids continue upwards although 100 is free again.
  EXPECT_EQ(t.Add("b"), 101u);
  uint32_t c = t.Add("c");
  EXPECT_EQ(c, 102u);
  EXPECT_EQ(t.Add("d"), 103u);
  EXPECT_EQ(t.Add("e"), 104u);
  // Wrap: 100 is free and reused; 101 is live and skipped on the next add.
  EXPECT_EQ(t.Add("f"), 100u);
  ASSERT_TRUE(t.Remove(c).has_value());
  EXPECT_EQ(t.Add("g"), 102u);
  EXPECT_EQ(*t.Find(102), "g");
  EXPECT_FALSE(t.Remove(999).has_value());
  EXPECT_EQ(t.size(), 5u);
}

TEST(IdTable, FindGivesAStrongReferenceThatOutlivesRemoval) {
  struct Obj {
    int v = 7;
  };
  plat::IdTable<std::shared_ptr<Obj>> t(1, 1000);
  std::weak_ptr<Obj> watch;
  uint32_t id;
  {
    auto o = std::make_shared<Obj>();
    watch = o;
    id = t.Add(o);
  }
  std::optional<std::shared_ptr<Obj>> found = t.Find(id);
  ASSERT_TRUE(found.has_value());
  { auto removed = t.Remove(id); }
  EXPECT_FALSE(watch.expired());  // the finder still holds it
  EXPECT_EQ((*found)->v, 7);
  found.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(IdTable, ConcurrentAddFindRemove) {
  plat::IdTable<std::shared_ptr<int>> t(1, 0x7FFFFFFF);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 5000; ++i) {
        uint32_t id = t.Add(std::make_shared<int>(k * 100000 + i));
        ASSERT_NE(id, 0u);
        auto f = t.Find(id);
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(**f, k * 100000 + i);
        ASSERT_TRUE(t.Remove(id).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.size(), 0u);
}

TEST(IdTable, MixedAddsAndRemovesKeepEveryOtherEntryFindable) {
  // Long-lived entries next to a churning window, in a range small enough to
  // wrap many times: after each removal every other entry must still be found
  // with its own value, and ForEach must see exactly the live ones.
  plat::IdTable<std::string> t(1, 5000);
  std::map<uint32_t, std::string> live;
  for (int i = 0; i < 300; ++i) {
    uint32_t id = t.Add("old" + std::to_string(i));
    live[id] = "old" + std::to_string(i);
  }
  std::mt19937 rng(11);
  std::vector<uint32_t> window;
  for (int step = 0; step < 30000; ++step) {
    if (window.size() < 600 && rng() % 3 != 0) {
      std::string v = "v" + std::to_string(step);
      uint32_t id = t.Add(v);
      ASSERT_NE(id, 0u);
      ASSERT_EQ(live.count(id), 0u) << id;
      live[id] = v;
      window.push_back(id);
    } else if (!window.empty()) {
      size_t k = rng() % window.size();
      uint32_t id = window[k];
      window[k] = window.back();
      window.pop_back();
      auto removed = t.Remove(id);
      ASSERT_TRUE(removed.has_value());
      ASSERT_EQ(*removed, live[id]);
      live.erase(id);
      ASSERT_FALSE(t.Contains(id));
    }
    if (step % 1499 == 0) {
      ASSERT_EQ(t.size(), live.size());
      for (const auto& [id, v] : live) {
        auto found = t.Find(id);
        ASSERT_TRUE(found.has_value()) << step << " " << id;
        ASSERT_EQ(*found, v);
      }
      std::map<uint32_t, std::string> seen;
      t.ForEach([&](uint32_t id, const std::string& v) { seen[id] = v; });
      ASSERT_EQ(seen, live);
    }
  }
}

}  // namespace
