// The floor of a one-shot turn: what any program must do to produce it. It
// makes the same model requests as qrn did (each body read from a file, one
// plain HTTP/1.1 POST on a fresh loopback connection, the streamed answer
// read to its end) and runs the same commands (`bash -c COMMAND`), in the
// order given, and nothing else.
//
//     qrn_floor PORT PATH post:BODY_FILE run:COMMAND ...
//
// Exits 0 when every answer had status 200 and every command exited 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool post(int port, const std::string& path, const std::string& bodyFile) {
  std::ifstream in(bodyFile, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string b = body.str();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
                     "x-api-key: test-key\r\nConnection: close\r\ncontent-length: " + std::to_string(b.size()) +
                     "\r\n\r\n";
  bool ok = writeAll(fd, head) && writeAll(fd, b);
  std::string reply;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200");
}

bool run(const std::string& command) {
  const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qrn_floor PORT PATH post:BODY_FILE run:COMMAND ...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    bool ok = false;
    if (step.starts_with("post:")) ok = post(port, path, step.substr(5));
    if (step.starts_with("run:")) ok = run(step.substr(4));
    if (!ok) {
      std::fprintf(stderr, "qrn_floor: step failed: %s\n", step.c_str());
      return 1;
    }
  }
  return 0;
}
