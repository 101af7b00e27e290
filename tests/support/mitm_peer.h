#pragma once

// A scripted man-in-the-middle HTTP proxy on a Unix socket for the sandbox
// network tests. A CONNECT is answered with the given status line; after a
// 200 it greets with "mitm-greeting\n" in the same write as its headers and
// then echoes what it receives. Any other request gets a chunked body
// "via mitm: <request line>". Serves on its own threads until destruction.

#include <memory>
#include <string>
#include <vector>

namespace quarn::testing {

class UnixMitmPeer {
 public:
  UnixMitmPeer(std::string socketPath, std::string connectStatusLine);
  ~UnixMitmPeer();
  UnixMitmPeer(const UnixMitmPeer&) = delete;
  UnixMitmPeer& operator=(const UnixMitmPeer&) = delete;

  // The first line of every request so far, in arrival order.
  std::vector<std::string> RequestLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::testing
