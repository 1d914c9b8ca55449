/*
 * Checks Builder. Managed state objects are registered into a StateRegistry by type, features are
 * kept in the order plugin added them, and misuse of state ends the process with exit code 101 and
 * a message. It also checks the text setup_failure_message makes from a chained error.
 */
#include "shell/builder.hpp"

#include <gtest/gtest.h>

namespace quillbrook::shell {
namespace {

struct Queue {
  int value = 0;
};

TEST(Builder, RegistersStateAndKeepsFeaturesInOrder) {
  Builder builder;
  builder.manage(std::make_shared<Queue>(Queue{7}));
  // plugin returns the builder, so the calls chain.
  builder.plugin(SingleInstanceFeature{}).plugin(WindowStateFeature{}).plugin(DialogFeature{});
  ASSERT_EQ(builder.features().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SingleInstanceFeature>(builder.features()[0]));
  EXPECT_TRUE(std::holds_alternative<WindowStateFeature>(builder.features()[1]));
  EXPECT_TRUE(std::holds_alternative<DialogFeature>(builder.features()[2]));
  EXPECT_EQ(std::get<WindowStateFeature>(builder.features()[1]).file_name, ".window-state.json");
  // A WindowStateFeature built with no arguments uses this file name and kStateAll.
  EXPECT_EQ(std::get<WindowStateFeature>(builder.features()[1]).state_flags, kStateAll);

  StateRegistry registry;
  builder.register_states(registry);
  ASSERT_TRUE(registry.try_get<Queue>());
  EXPECT_EQ(registry.try_get<Queue>()->value, 7);
}

TEST(BuilderDeathTest, SecondStateOfTheSameTypeIsFatal) {
  EXPECT_EXIT(
      {
        Builder builder;
        builder.manage(std::make_shared<Queue>());
        builder.manage(std::make_shared<Queue>());
      },
      ::testing::ExitedWithCode(101), "already managed");
}

TEST(BuilderDeathTest, LookingUpAStateThatIsNotManagedIsFatal) {
  StateRegistry registry;
  EXPECT_FALSE(registry.try_get<Queue>());
  // try_get returns empty for an unmanaged type, while get ends the process.
  EXPECT_EXIT(registry.get<Queue>(), ::testing::ExitedWithCode(101), "before manage");
}

TEST(Builder, SetupFailureNamesOnlyTheOutermostMessage) {
  // Only the outermost context appears; the "permission denied" underneath is left out.
  const auto error = support::Error("permission denied").context("Settings file is invalid");
  EXPECT_EQ(setup_failure_message(error),
            "Failed to setup app: error encountered during setup hook: Settings file is invalid");
}

}  // namespace
}  // namespace quillbrook::shell
