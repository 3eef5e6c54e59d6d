#include "lib/oauth_state.hpp"

#include <gtest/gtest.h>

TEST(OAuthState, Transitions) {
  kelvara::OAuthState state;
  EXPECT_EQ(state.take(), std::nullopt);  // fresh: nothing waiting

  state.store("first");
  state.store("second");  // replaces the first unread
  EXPECT_EQ(state.take(), "second");
  EXPECT_EQ(state.take(), std::nullopt);  // taken: empty again

  state.store("");  // the empty text is a credential, not an empty slot
  auto empty = state.take();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(state.take(), std::nullopt);
}
