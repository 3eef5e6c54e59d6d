/*
 * Checks ResourceTable, which hands out numeric ids for shared resource objects and type-checks
 * lookups by kind. Also checks the resources plugin's close command, which removes an id from an
 * app's table. Covered are the single-threaded id rules, distinct ids under concurrent adds and
 * closes, and refusal of malformed rid arguments.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core_plugin_calls.hpp"
#include "pane/plugins/resources.hpp"

namespace pane {
namespace {

using nlohmann::json;
using testing_support::Answer;

// Two kinds, so that get_as can be tried with the wrong one.
struct Thing final : Resource {
  std::string_view kind() const override { return "thing"; }
};
struct Other final : Resource {
  std::string_view kind() const override { return "other"; }
};

TEST(ResourceTable, IdsAreFreshAndCloseForgets) {
  ResourceTable table;
  ResourceId a = table.add(std::make_shared<Thing>());
  ResourceId b = table.add(std::make_shared<Other>());
  EXPECT_GE(a, 1u);
  EXPECT_NE(a, b);
  auto held = table.get(a);
  EXPECT_TRUE(table.close(a));
  EXPECT_FALSE(table.close(a));
  EXPECT_EQ(table.get(a), nullptr);
  EXPECT_EQ(held->kind(), "thing");  // a holder keeps it alive
  EXPECT_GT(table.add(std::make_shared<Thing>()), b);  // ids are not reused

  EXPECT_TRUE(table.get_as<Other>(b, "other").ok());
  auto wrong = table.get_as<Thing>(b, "thing");
  ASSERT_FALSE(wrong.ok());
  // The kind strings appear in the message as they are.
  EXPECT_STREQ(wrong.error().what(), ("resource " + std::to_string(b) + " is a other, not a thing").c_str());
  EXPECT_FALSE(table.get_as<Thing>(999, "thing").ok());
}

TEST(ResourceTable, ConcurrentUseKeepsIdsDistinct) {
  ResourceTable table;
  // Eight threads each add 500 resources, then close every second one of their own.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<ResourceId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(table.add(std::make_shared<Thing>()));
      for (int i = 0; i < kEach; i += 2) table.close(ids[t][i]);
    });
  for (auto& th : threads) th.join();
  std::set<ResourceId> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 4000 distinct ids show that no id was handed out twice, and 2000 remain open.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(table.size(), size_t{kThreads * kEach / 2});
}

TEST(ResourcesPlugin, CloseTakesAnIdOnce) {
  auto inner = testing_support::bare_app();
  AppHandle app(inner);
  auto plugin = plugins::make_resources_plugin();
  plugin->initialize(app);
  ResourceId id = resource_table(app).add(std::make_shared<Thing>());
  EXPECT_EQ(testing_support::call(*plugin, app, "close", {{"rid", id}}), (Answer{true, nullptr}));
  EXPECT_EQ(testing_support::call(*plugin, app, "close", {{"rid", id}}),
            (Answer{false, "no resource with id " + std::to_string(id)}));
  // Missing, negative, string, fractional and too-large rids are all refused, and each reason
  // names the argument.
  for (json bad : {json::object(), json{{"rid", -1}}, json{{"rid", "1"}}, json{{"rid", 1.5}},
                   json{{"rid", uint64_t{1} << 60}}}) {
    Answer a = testing_support::call(*plugin, app, "close", bad);
    EXPECT_FALSE(a.ok) << bad.dump();
    EXPECT_NE(a.value.get<std::string>().find("'rid'"), std::string::npos) << a.value;
  }
}

}  // namespace
}  // namespace pane
