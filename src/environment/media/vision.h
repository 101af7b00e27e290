#pragma once

// The session's bridge for models that cannot see images: before every model
// request it replaces images the model or transport cannot take by a
// reference text and keeps them; the ViewImage tool asks an auxiliary vision
// model about a reference or any other image. Analyses are cached.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "provider/client.h"
#include "provider/request.h"

namespace quarn::platform::http {
class Client;
}  // namespace quarn::platform::http

namespace quarn::vision {

inline constexpr std::string_view kReferenceScheme = "quarn-image://";
inline constexpr std::string_view kModelSupportsVisionEnv = "QUARN_MODEL_SUPPORTS_VISION";

// What a session's vision runtime is built from: the auxiliary client and
// model that describe images (absent: none), the session environment, the
// HTTP client for image downloads (absent: a default one), the session's
// main client and the byte limit of one image (0: 20,000,000).
struct Collaborators {
  std::shared_ptr<provider::Client> Auxiliary;
  std::string AuxiliaryModel;
  std::optional<env::Map> Env;
  std::shared_ptr<platform::http::Client> HTTPClient;
  std::shared_ptr<provider::Client> Main;
  int64_t MaxBytes = 0;
};

// Bytes and type of a resolved image, or the URL a provider fetches itself.
struct ImageData {
  std::string Data;
  std::string MIMEType;
  std::string Name;
  std::string URL;
};

class Runtime {
 public:
  explicit Runtime(Collaborators collaborators);

  // The list with each content that had an image to replace or fetch
  // changed; every other message comes back as it was. A content list that
  // had nothing to do is known again by its node while the flags stay, so a
  // request of a long conversation reads only the messages it has not met.
  platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context& ctx, std::string_view model, std::vector<provider::Message> messages,
      std::string_view workingDirectory);
  // An auxiliary model can look and |model| cannot: images go through ViewImage.
  bool NeedsTool(std::string_view model) const;
  bool HasReference(std::string_view source) const;
  // The auxiliary model's analysis of |source| for |question|.
  platform::Result<std::string> AnalyzeSource(const platform::Context& ctx, std::string_view workingDirectory,
                                              std::string_view source, std::string_view question);
  // What the runtime was built from (the auxiliary model name trimmed).
  const Collaborators& collaborators() const { return c_; }

 private:
  struct Reference {
    ImageData Image;
    std::string MIMEType;
    std::string Source;
  };
  struct Flags {
    bool UserImages = false;
    bool ToolResultImages = false;
    bool RemoteURLs = false;
    bool operator==(const Flags&) const = default;
  };
  // The previous call's content lists that had nothing to do, by message
  // index (absent where a message's content changed or was no list); they
  // share the messages' nodes.
  struct PlainContents {
    Flags Made;
    std::vector<jsonvalue::Value> Contents;
  };

  bool modelSupportsVision(std::string_view model) const;
  bool canPassImages(std::string_view model) const;
  bool auxiliaryConfigured() const;
  bool auxiliaryAvailable() const;
  // The content with its image blocks made sendable; none when no block
  // changes.
  platform::Result<std::optional<jsonvalue::Value>> preprocessContent(const platform::Context& ctx,
                                                                      const jsonvalue::Value& content,
                                                                      std::string_view workingDirectory,
                                                                      const Flags& flags, bool inToolResult);
  platform::Result<jsonvalue::Object> imageReferenceBlock(const jsonvalue::Object& block);
  std::string registerReference(Reference reference);
  std::optional<Reference> reference(std::string_view text) const;
  platform::Result<ImageData> resolveForAuxiliary(const platform::Context& ctx, std::string_view source,
                                                  std::string_view workingDirectory);
  platform::Result<std::string> analyze(const platform::Context& ctx, std::string_view question,
                                        const ImageData& image);

  Collaborators c_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::map<std::string, Reference, std::less<>> references_;
  std::mutex plainMu_;
  PlainContents plain_;
};

// Never fails.
std::shared_ptr<Runtime> New(Collaborators collaborators);

}  // namespace quarn::vision
