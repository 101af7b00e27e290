#include "quarn/client/session.h"

namespace quarn::client {

// Sentinels live for the whole process so that identity checks keep working
// in destructors run at exit.
const platform::Error& ErrSessionClosed() {
  static const auto* err = new platform::Error("client: session is closed");
  return *err;
}

const platform::Error& ErrStreamClosedBeforeResult() {
  static const auto* err = new platform::Error("client: stream closed before result message");
  return *err;
}

const platform::Error& EndOfStream() { return platform::EndOfInput(); }

}  // namespace quarn::client
