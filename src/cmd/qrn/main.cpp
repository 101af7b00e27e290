#include <string>
#include <vector>

#include "cmd/qrn/entry.h"
#include "quarn/client/session.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quarn::qrn::Main(args, quarn::client::NewSession);
}
