#include "platform/net/net.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "support/temp_dir.h"

namespace quarn::platform::net {
namespace {

using namespace std::chrono_literals;

std::string readToEnd(Conn& conn) {
  std::string text;
  char chunk[256];
  while (auto n = conn.Read(chunk, sizeof(chunk))) text.append(chunk, *n);
  return text;
}

TEST(NetTest, UnixListenerModeHalfCloseAndWakingClose) {
  testing::TempDir dir;
  const std::string path = dir.Join("s.sock").string();
  auto listener = Listener::ListenUnix(path, 0600);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::thread server([&] {
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted);
    // Reads to the client's end of input, then answers on the open direction.
    const std::string got = readToEnd(**accepted);
    ASSERT_TRUE((*accepted)->WriteAll("got:" + got));
  });
  auto client = DialUnix(Context(), path, 1s);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->WriteAll("ping"));
  (*client)->CloseWrite();
  EXPECT_EQ(readToEnd(**client), "got:ping");
  server.join();

  // A blocked Accept returns once the listener is closed from elsewhere.
  std::thread waiter([&] { EXPECT_FALSE((*listener)->Accept()); });
  (*listener)->Close();
  waiter.join();
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NetTest, DialFailuresKeepTheirCause) {
  int closedPort = 0;
  {
    auto listener = Listener::ListenLoopbackTCP();
    ASSERT_TRUE(listener);
    closedPort = (*listener)->Port();
    EXPECT_GT(closedPort, 0);
  }
  auto refused = DialTCP(Context(), "127.0.0.1", closedPort, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().message();

  auto missing = DialUnix(Context(), "/nonexistent/dir/s.sock", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);

  auto unknown = DialTCP(Context(), "no-such-host.invalid", 80, 1s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrHostNotFound())) << unknown.error().message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = DialTCP(ctx, "127.0.0.1", closedPort, 1s);
  ASSERT_FALSE(cancelled);
}

TEST(NetTest, ShutdownWakesABlockedRead) {
  auto listener = Listener::ListenLoopbackTCP();
  ASSERT_TRUE(listener);
  auto client = DialTCP(Context(), "127.0.0.1", (*listener)->Port(), 1s);
  ASSERT_TRUE(client);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  std::thread reader([&] { EXPECT_EQ(readToEnd(**accepted), ""); });
  (*accepted)->Shutdown();
  reader.join();
}

}  // namespace
}  // namespace quarn::platform::net
