#include "platform/http/curl_library_internal.h"

#include <gtest/gtest.h>

namespace quarn::platform::http {
namespace {

TEST(CurlLibraryTest, ALibraryThatCannotServeIsAnErrorNamingTheReason) {
  struct Case {
    std::string soname;
    std::string reason;  // part of dlerror's text
  };
  const Case cases[] = {
      {"libquarn-no-such-curl.so.4", "libquarn-no-such-curl.so.4"},
      // Loads, but is not libcurl.
      {"libc.so.6", "curl_global_init"},
  };
  for (const Case& c : cases) {
    Result<CurlLibrary> lib = OpenCurlLibrary(c.soname);
    ASSERT_FALSE(lib) << c.soname;
    const std::string& message = lib.error().message();
    EXPECT_TRUE(message.starts_with("http: libcurl could not be loaded: ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quarn::platform::http
