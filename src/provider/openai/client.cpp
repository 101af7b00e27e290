#include "provider/openai/client.h"

namespace quarn::openai {

platform::Result<void> Client::Stream(const platform::Context&, const provider::Request&,
                                      const provider::EventHandler&) {
  return platform::Fail(std::string(kNotImplemented));
}

platform::Result<std::vector<provider::StreamEvent>> Client::Complete(const platform::Context&,
                                                                      const provider::Request&) {
  return platform::Fail(std::string(kNotImplemented));
}

std::shared_ptr<Client> NewClient(Options options) { return std::make_shared<Client>(std::move(options)); }

}  // namespace quarn::openai
