#include "client/session_engine.h"

#include <gtest/gtest.h>

#include "client/client_env.h"

namespace quarn::client {
namespace {

using platform::Context;

Options baseOptions(const CleanClientEnv& env) {
  Options o;
  o.CWD = env.project.str();
  o.Model = "zadivo-mezzo-4-6";
  o.Session.Persist = false;
  o.Provider = DiredizarProvider({.APIKey = "test-key", .BaseURL = "http://127.0.0.1:1"});
  return o;
}

TEST(SessionEngineTest, StartsAndClosesOnce) {
  CleanClientEnv env;
  auto session = NewSession(Context::Background(), baseOptions(env));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto missing = (*session)->StreamInput(Context::Background(), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kErrMessageStreamRequired);
  EXPECT_TRUE((*session)->Close(Context::Background()).has_value());
  EXPECT_TRUE((*session)->Close(Context::Background()).has_value());
}

}  // namespace
}  // namespace quarn::client
