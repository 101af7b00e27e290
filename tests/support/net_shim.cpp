// Preloaded into a program under test (LD_PRELOAD) to give it a scripted
// network: host names that resolve to chosen addresses, and connections to
// chosen addresses that land on a loopback server instead. It lets the built
// binary reach "public" addresses in a test while its own address checks run
// unchanged. Without QUARN_TEST_NET_SHIM it passes everything through.
//
// The script file is read anew on every call, so a test can change it while
// the program runs. Lines:
//   resolve <name> <address> [<address>...]
//   connect <address> <port> <to-address> <to-port>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Script {
  std::vector<std::vector<std::string>> lines;
};

Script readScript() {
  Script s;
  const char* path = std::getenv("QUARN_TEST_NET_SHIM");
  if (path == nullptr || *path == '\0') return s;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (!fields.empty()) s.lines.push_back(std::move(fields));
  }
  return s;
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using Connect = int (*)(int, const sockaddr*, socklen_t);

// The address and port of |sa| as text, or false for other families.
bool describe(const sockaddr* sa, std::string* address, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    *port = ntohs(in->sin6_port);
  } else {
    return false;
  }
  *address = buf;
  return true;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  static const GetAddrInfo real = next<GetAddrInfo>("getaddrinfo");
  if (node != nullptr) {
    for (const auto& f : readScript().lines) {
      if (f.size() < 3 || f[0] != "resolve" || strcasecmp(f[1].c_str(), node) != 0) continue;
      // Each scripted address is resolved as a literal and the lists are
      // chained, so freeaddrinfo releases them as usual.
      addrinfo numeric{};
      numeric.ai_flags = AI_NUMERICHOST;
      numeric.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
      numeric.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
      addrinfo* head = nullptr;
      addrinfo** tail = &head;
      for (std::size_t i = 2; i < f.size(); ++i) {
        addrinfo* one = nullptr;
        if (real(f[i].c_str(), service, &numeric, &one) != 0) continue;
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
      }
      if (head == nullptr) return EAI_NONAME;
      *res = head;
      return 0;
    }
  }
  return real(node, service, hints, res);
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const Connect real = next<Connect>("connect");
  std::string address;
  int port = 0;
  if (addr != nullptr && describe(addr, &address, &port)) {
    for (const auto& f : readScript().lines) {
      if (f.size() != 5 || f[0] != "connect" || f[1] != address || f[2] != std::to_string(port)) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(std::atoi(f[4].c_str())));
      if (::inet_pton(AF_INET, f[3].c_str(), &to.sin_addr) != 1 || addr->sa_family != AF_INET) break;
      return real(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  return real(fd, addr, len);
}
