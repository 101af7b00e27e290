/*
 * Fits the images of a conversation to what the main model accepts, and answers questions about
 * images through an auxiliary model. PreprocessMessages walks the contents: images that may pass
 * stay or become inline data, and the others turn into text holding a reference. The picture or
 * its source is stored under a hash, which AnalyzeSource later looks up, resolves and sends to the
 * auxiliary model, keeping the answer for the next identical question. References live in the
 * Runtime's memory, so they must be registered there before they can be analyzed. One mutex guards
 * references and answers, another the record of contents that needed no change.
 */
#include "environment/media/vision.h"

#include <fmt/format.h>

#include <mutex>

#include "environment/media/vision_internal.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/kept/kept.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::vision {

namespace {

constexpr int64_t kAnalysisMaxTokens = 2048;
// Counts characters of the answer, unlike the token limit above, which goes out with the request.
// The marker below is added on top, so a cut answer can be slightly longer than this.
constexpr size_t kAnalysisMaxRunes = 12000;
constexpr std::string_view kTruncationMarker = "\n[vision analysis truncated]";
constexpr std::string_view kDefaultPrompt =
    "Describe this image accurately. Include any visible text, the layout, the important objects and any details "
    "that may matter for the current task.";
constexpr std::string_view kUnavailableText =
    "<image-unavailable>The current model cannot inspect this image, and no auxiliary vision model is "
    "configured.</image-unavailable>";


std::string firstNonBlank(std::initializer_list<const jsonvalue::Value*> values) {
  for (const auto* v : values) {
    if (v->IsString() && !platform::IsBlank(v->AsString())) return platform::TrimSpace(v->AsString());
  }
  return "";
}

// The URL an image block names: its source object's when that is a URL
// source, else its own.
std::string blockURL(const jsonvalue::Object& block) {
  const jsonvalue::Object source = block.Get("source").AsObject();
  if (source.IsPresent() && platform::EqualFold(platform::TrimSpace(stringOf(source.Get("type"))), "url")) {
    return platform::TrimSpace(stringOf(source.Get("url")));
  }
  return platform::TrimSpace(stringOf(block.Get("url")));
}

// The block's own url wins here, as it does in SourceResolver::resolveBlock. An empty result means
// that the picture is carried inline, and imageReferenceBlock then stores its bytes.
std::string imageSource(const jsonvalue::Object& block) {
  if (std::string url = platform::TrimSpace(stringOf(block.Get("url"))); !url.empty()) return url;
  const jsonvalue::Object source = block.Get("source").AsObject();
  if (source.IsPresent() && platform::EqualFold(platform::TrimSpace(stringOf(source.Get("type"))), "url")) {
    return platform::TrimSpace(stringOf(source.Get("url")));
  }
  return "";
}

// Reports only what the block declares, without looking at any data, so the result may be empty.
// referenceText then leaves the attribute out.
std::string imageMIMEType(const jsonvalue::Object& block) {
  if (std::string t = firstNonBlank({&block.Get("mime_type"), &block.Get("mimeType")}); !t.empty()) return t;
  const jsonvalue::Object source = block.Get("source").AsObject();
  if (source.IsNull()) return "";
  return firstNonBlank({&source.Get("media_type"), &source.Get("mime_type")});
}

// Tells whether a URL must be turned into inline data before the provider sees it. Data and file
// URLs always are, web URLs only when the provider cannot fetch them. Blocks with inline Base64,
// and text that does not parse or has another scheme, are left as they are.
bool needsMaterialization(const jsonvalue::Object& block, bool remoteURLs) {
  const std::string url = blockURL(block);
  if (url.empty()) return false;
  auto parsed = platform::ParseURL(url);
  if (!parsed) return false;
  const std::string scheme = platform::ToLower(parsed->scheme);
  if (scheme == "data" || scheme == "file") return true;
  return (scheme == "http" || scheme == "https") && !remoteURLs;
}

std::string referenceText(std::string_view ref, std::string_view mimeType) {
  std::string out = fmt::format("<image-attachment source={}", platform::Quote(ref));
  if (!platform::IsBlank(mimeType)) out += fmt::format(" mime_type={}", platform::Quote(platform::TrimSpace(mimeType)));
  out += ">Use ViewImage with this source when visual inspection is needed.</image-attachment>";
  return out;
}

// Text may come with the start of a block as well as in its deltas, so both are read and analyze
// joins them in order of arrival. Other events add nothing.
std::string eventTextDelta(const provider::StreamEvent& event) {
  if (event.Type == "content_block_delta") {
    const jsonvalue::Object delta = event.Raw.Get("delta").AsObject();
    if (delta.IsPresent() && platform::EqualFold(stringOf(delta.Get("type")), "text_delta")) return stringOf(delta.Get("text"));
  } else if (event.Type == "content_block_start") {
    const jsonvalue::Object block = event.Raw.Get("content_block").AsObject();
    if (block.IsPresent() && platform::EqualFold(stringOf(block.Get("type")), "text")) return stringOf(block.Get("text"));
  }
  return "";
}

std::string truncateRunes(std::string_view text, size_t limit) {
  // A limit of zero means no limit. Counting runes and not bytes keeps a multi-byte character from
  // being cut in half.
  if (limit == 0 || platform::RuneCount(text) <= limit) return std::string(text);
  return platform::TrimSpace(platform::FirstRunes(text, limit)) + std::string(kTruncationMarker);
}

std::string sha256Of(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    // The zero byte keeps the borders between parts visible: {"ab", "c"} and {"a", "bc"} would
    // otherwise join to the same text and share one hash.
    if (!first) joined.push_back('\0');
    first = false;
    joined.append(p);
  }
  return platform::SHA256Hex(joined);
}

platform::Error notConfigured() { return platform::Error("vision: auxiliary vision model is not configured"); }
platform::Error noImageInput() {
  return platform::Error("vision: auxiliary provider does not declare user image input support");
}

// The same content node: lists by their shared items (a live list's items
// are its own), typed lists by their shared vector. Absent never matches.
bool sameContentNode(const jsonvalue::Value& a, const jsonvalue::Value& b) {
  if (a.IsList() && b.IsList()) {
    const std::span<const jsonvalue::Value> x = a.Items();
    // Compares addresses, not contents, so the cost does not grow with the list. Empty lists are
    // left out because their data pointers say nothing about identity, and the size is compared so
    // that a list which has grown does not match.
    return !x.empty() && x.data() == b.Items().data() && x.size() == b.size();
  }
  if (a.IsObjectList() && b.IsObjectList()) return !a.empty() && a.AsObjectList() == b.AsObjectList();
  return false;
}

// The cast of a null pointer is null as well, so a missing client counts as having no
// capabilities.
bool hasCapabilities(const provider::Client* client) {
  return dynamic_cast<const provider::MultimodalTransportClient*>(client) != nullptr;
}

}  // namespace

Runtime::Runtime(Collaborators collaborators) : c_(std::move(collaborators)) {
  // After trimming, a name of only blanks is empty, which lets auxiliaryConfigured test it with
  // empty() alone.
  c_.AuxiliaryModel = platform::TrimSpace(c_.AuxiliaryModel);
}

std::shared_ptr<Runtime> New(Collaborators collaborators) { return std::make_shared<Runtime>(std::move(collaborators)); }

// The configured environment is asked first, then that of the process, and the model card last. A
// variable that is present decides the matter for every model, also when its value turns vision
// off.
bool Runtime::modelSupportsVision(std::string_view model) const {
  if (c_.Env) {
    if (auto it = c_.Env->find(kModelSupportsVisionEnv); it != c_.Env->end()) return env::Truthy(it->second);
  }
  if (auto v = platform::Getenv(kModelSupportsVisionEnv)) return env::Truthy(*v);
  // Only a clear "supported" counts. Any other answer is treated as no vision.
  return modelcard::SupportFor(model, modelcard::CapabilityVision) == modelcard::SupportSupported;
}

// Demands both places, user messages and tool results. A provider that takes images only from the
// user still needs the viewing tool for those in tool results, although PreprocessMessages judges
// the two places separately.
bool Runtime::canPassImages(std::string_view model) const {
  if (!modelSupportsVision(model) || !hasCapabilities(c_.Main.get())) return false;
  const auto caps = provider::MultimodalCapabilitiesOf(c_.Main.get());
  return caps.UserImageInput && caps.ToolResultImageInput;
}

bool Runtime::auxiliaryConfigured() const { return c_.Auxiliary && !c_.AuxiliaryModel.empty(); }

bool Runtime::auxiliaryAvailable() const {
  // The first test also guards the second, since capabilities are asked only of a client that
  // exists.
  return auxiliaryConfigured() && provider::MultimodalCapabilitiesOf(c_.Auxiliary.get()).UserImageInput;
}

bool Runtime::NeedsTool(std::string_view model) const { return auxiliaryAvailable() && !canPassImages(model); }

bool Runtime::HasReference(std::string_view source) const { return reference(source).has_value(); }

// Returns a copy, so the lock is released before the caller starts a slow fetch or model request.
// The bare scheme with nothing after it is not a reference.
std::optional<Runtime::Reference> Runtime::reference(std::string_view text) const {
  const std::string_view t = platform::TrimSpaceView(text);
  if (!t.starts_with(kReferenceScheme) || t.size() == kReferenceScheme.size()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = references_.find(t.substr(kReferenceScheme.size()));
  if (it == references_.end()) return std::nullopt;
  return it->second;
}

std::string Runtime::registerReference(Reference ref) {
  const std::string mime = platform::TrimSpace(ref.MIMEType);
  const std::string source = platform::TrimSpace(ref.Source);
  // The hash covers the declared type and the source, or the bytes when there is no source.
  // Meeting the same image again on a later request gives the same reference, so the text the
  // model sees stays stable and no second entry is made. It must be computed before ref is moved
  // from below.
  const std::string identity = sha256Of({mime, source.empty() ? std::string_view(ref.Image.Data) : std::string_view(source)});
  std::unique_lock lock(mu_);
  references_[identity] = std::move(ref);
  return std::string(kReferenceScheme) + identity;
}

platform::Result<jsonvalue::Object> Runtime::imageReferenceBlock(const jsonvalue::Object& block) {
  if (!auxiliaryAvailable()) return jsonvalue::Object{{"type", "text"}, {"text", kUnavailableText}};
  Reference ref;
  // An image named by a URL is only noted here. It is fetched when AnalyzeSource is asked about
  // it, so this step costs no network time.
  if (std::string source = imageSource(block); !source.empty()) {
    ref.MIMEType = imageMIMEType(block);
    ref.Source = std::move(source);
  } else {
    SourceResolver resolver{c_.HTTPClient, c_.MaxBytes};
    // With no URL in the block, only inline data can be decoded here. No file or network access
    // takes place, which is why the background context and an empty working directory are enough.
    auto image = resolver.resolveBlock(platform::Context::Background(), block, "", false);
    if (!image) return std::unexpected(image.error());
    ref.MIMEType = image->MIMEType;
    ref.Image = std::move(*image);
  }
  // Copied out because ref is moved away on the next line.
  const std::string mime = ref.MIMEType;
  const std::string name = registerReference(std::move(ref));
  return jsonvalue::Object{{"type", "text"}, {"text", referenceText(name, mime)}};
}

platform::Result<std::optional<jsonvalue::Value>> Runtime::preprocessContent(const platform::Context& ctx,
                                                                            const jsonvalue::Value& content,
                                                                            std::string_view workingDirectory,
                                                                            const Flags& flags, bool inToolResult) {
  // An empty optional means "unchanged" throughout, and the caller then keeps its own content.
  // Plain text contents leave here at once.
  if (!content.IsList() && !content.IsObjectList()) return std::nullopt;
  const jsonvalue::List items = jsonvalue::SliceValue(content);
  if (items.empty()) return std::nullopt;
  // The list is copied from the first block that changes: most contents
  // have none, and every request meets the whole conversation here.
  jsonvalue::List out;
  bool changed = false;
  // Lives outside the loop because replace needs it to know how many earlier items to copy.
  size_t index = 0;
  auto keep = [&](const jsonvalue::Value& item) {
    if (changed) out.Append(item);
  };
  // With five items of which the third changes, the first call copies items 0 and 1 and appends
  // the new one. Items 3 and 4 then follow through keep, which does nothing before the first
  // change.
  auto replace = [&](jsonvalue::Value value) {
    if (!changed) {
      out = jsonvalue::List::New(items.size());
      for (size_t i = 0; i < index; ++i) out.Append(items.At(i));
      changed = true;
    }
    out.Append(std::move(value));
  };
  for (; index < items.size(); ++index) {
    const jsonvalue::Value& item = items.At(index);
    // Every request meets each block here: its type is read in place, and
    // only a tool result or an image (always objects) is looked into.
    const jsonvalue::Value* typeValue = item.IsObject() ? item.Find("type") : nullptr;
    const std::string_view type =
        typeValue && typeValue->IsString() ? platform::TrimSpaceView(typeValue->AsString()) : std::string_view();
    if (type == "tool_result") {
      const jsonvalue::Object block = item.AsObject();
      // Tool results hold a content list of their own, so the same walk runs on it, now under the
      // rule for images in tool results.
      auto inner = preprocessContent(ctx, block.Get("content"), workingDirectory, flags, true);
      if (!inner) return std::unexpected(inner.error());
      if (*inner) {
        // The new content is set on a clone, and all other fields of the tool result, such as its
        // type, are carried over.
        jsonvalue::Object copy = jsonvalue::CloneMap(block);
        copy.Set("content", **inner);
        replace(jsonvalue::Value(std::move(copy)));
        continue;
      }
      keep(item);
      continue;
    }
    if (type != "image") {
      keep(item);
      continue;
    }
    const jsonvalue::Object block = item.AsObject();
    // The same image block can be allowed in a user message and refused in a tool result, so the
    // place decides which flag applies.
    const bool allowed = inToolResult ? flags.ToolResultImages : flags.UserImages;
    if (!allowed) {
      auto replaced = imageReferenceBlock(block);
      if (!replaced) return std::unexpected(replaced.error());
      replace(jsonvalue::Value(std::move(*replaced)));
    } else if (needsMaterialization(block, flags.RemoteURLs)) {
      SourceResolver resolver{c_.HTTPClient, c_.MaxBytes};
      // The last argument forces a download in place of a passed-on URL. The result has bytes, and
      // contentBlock writes them as Base64.
      auto image = resolver.resolveBlock(ctx, block, workingDirectory, false);
      if (!image) return std::unexpected(image.error());
      replace(jsonvalue::Value(contentBlock(*image)));
    } else {
      keep(item);
    }
  }
  if (!changed) return std::nullopt;
  return jsonvalue::Value(std::move(out));
}

platform::Result<std::vector<provider::Message>> Runtime::PreprocessMessages(
    const platform::Context& ctx, std::string_view model, std::vector<provider::Message> messages,
    std::string_view workingDirectory) {
  if (messages.empty()) return messages;
  const auto caps = provider::MultimodalCapabilitiesOf(c_.Main.get());
  const bool vision = modelSupportsVision(model);
  // Both the transport and the model must accept images. Whether a web URL may stay a URL depends
  // on the transport alone.
  const Flags flags{caps.UserImageInput && vision, caps.ToolResultImageInput && vision, caps.RemoteImageURL};
  // Taken out for the walk, which may fetch images: a call meanwhile finds
  // none and reads every message.
  PlainContents known;
  {
    std::lock_guard lock(plainMu_);
    // On a failure below the record is not put back. The next call then checks every message
    // again, which costs time but changes no result.
    known = std::move(plain_);
  }
  // "Needs no change" holds only under the flags it was found with. An image kept for a model with
  // vision must become a reference for one without.
  if (!(known.Made == flags)) known.Contents.clear();
  known.Made = flags;
  // Kept for the conversation's length.
  platform::ResizeKept(known.Contents, messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    provider::Message& m = messages[i];
    // Compared position by position. If a message is inserted early in the conversation, those
    // after it no longer match and are simply walked again.
    if (sameContentNode(known.Contents[i], m.Content)) continue;
    known.Contents[i] = jsonvalue::Value();
    auto content = preprocessContent(ctx, m.Content, workingDirectory, flags, false);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      // Changed contents are not recorded, so one that arrives again in its original form is
      // converted anew on each call.
      m.Content = std::move(**content);
    } else if (m.Content.IsList() || m.Content.IsObjectList()) {
      // Only lists are remembered, since plain text is dismissed at once anyway.
      known.Contents[i] = m.Content;
    }
  }
  std::lock_guard lock(plainMu_);
  // When two calls overlap, the one that finishes last leaves its record.
  plain_ = std::move(known);
  return messages;
}

platform::Result<ImageData> Runtime::resolveForAuxiliary(const platform::Context& ctx, std::string_view source,
                                                         std::string_view workingDirectory) {
  // The two failures are kept apart, so the caller learns whether the model is missing or merely
  // cannot take images.
  if (!auxiliaryConfigured()) return std::unexpected(notConfigured());
  const auto caps = provider::MultimodalCapabilitiesOf(c_.Auxiliary.get());
  if (!caps.UserImageInput) return std::unexpected(noImageInput());
  SourceResolver resolver{c_.HTTPClient, c_.MaxBytes};
  // The auxiliary provider's ability to fetch URLs counts here, not the main one's, because it
  // receives the image.
  return resolver.resolve(ctx, source, workingDirectory, caps.RemoteImageURL);
}

platform::Result<std::string> Runtime::AnalyzeSource(const platform::Context& ctx, std::string_view workingDirectory,
                                                     std::string_view source, std::string_view question) {
  if (!auxiliaryConfigured()) return std::unexpected(notConfigured());
  if (!auxiliaryAvailable()) return std::unexpected(noImageInput());
  platform::Result<ImageData> image;
  if (auto ref = reference(source)) {
    // A reference made from inline data carries its bytes and needs no resolving. One made from a
    // URL is resolved only now, against this call's working directory.
    image = ref->Source.empty() ? platform::Result<ImageData>(ref->Image)
                                : resolveForAuxiliary(ctx, ref->Source, workingDirectory);
  } else if (platform::TrimSpaceView(source).starts_with(kReferenceScheme)) {
    // An unknown reference must stop here. In resolve it would be taken for a local path and end
    // in a misleading read error.
    return platform::Fail("vision: image attachment reference is no longer available");
  } else {
    image = resolveForAuxiliary(ctx, source, workingDirectory);
  }
  if (!image) return std::unexpected(image.error());
  auto prepared = prepareImageForProvider(ctx, std::move(*image));
  if (!prepared) return std::unexpected(prepared.error());
  return analyze(ctx, question, *prepared);
}

platform::Result<std::string> Runtime::analyze(const platform::Context& ctx, std::string_view question,
                                               const ImageData& image) {
  if (!auxiliaryConfigured()) return std::unexpected(notConfigured());
  std::string prompt = platform::TrimSpace(question);
  // Filled in before the key is built, so a blank question and the default prompt share one stored
  // answer.
  if (prompt.empty()) prompt = kDefaultPrompt;
  // The model, the prompt and the picture identify an answer. An image passed as a URL is known by
  // that URL alone, while others count by the bytes left after preparation.
  const std::string key =
      sha256Of({platform::TrimSpace(c_.AuxiliaryModel), prompt, image.URL.empty() ? std::string_view(image.Data) : std::string_view(image.URL)});
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  provider::Request request;
  request.Model = c_.AuxiliaryModel;
  request.MaxTokens = kAnalysisMaxTokens;
  request.Metadata = jsonvalue::Object{{"client", "quarn-agent-sdk-core"}, {"query_source", "vision"}};
  request.Messages.push_back(provider::Message{
      "user", jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", prompt}}, contentBlock(image)}, "", {}});
  std::string text;
  // A client that can answer in one piece is preferred. Both ways run through eventTextDelta, so
  // the collected text is built by the same rules.
  if (auto* complete = dynamic_cast<provider::NonStreamingClient*>(c_.Auxiliary.get())) {
    auto events = complete->Complete(ctx, request);
    if (!events) return std::unexpected(platform::Error("vision: analyze image: " + events.error().message(), events.error()));
    for (const auto& e : *events) text += eventTextDelta(e);
  } else {
    auto streamed = c_.Auxiliary->Stream(ctx, request, [&](const provider::StreamEvent& e) -> platform::Result<void> {
      text += eventTextDelta(e);
      return {};
    });
    if (!streamed) {
      return std::unexpected(platform::Error("vision: analyze image: " + streamed.error().message(), streamed.error()));
    }
  }
  std::string analysis = truncateRunes(platform::TrimSpace(text), kAnalysisMaxRunes);
  // Neither an empty answer nor a failed request is stored, so the same question can be asked
  // again.
  if (analysis.empty()) return platform::Fail("vision: auxiliary model returned no text");
  // No lock is held during the model request. Two equal questions at the same moment may both be
  // sent, and the later answer replaces the earlier one in the cache.
  std::unique_lock lock(mu_);
  cache_[key] = analysis;
  return analysis;
}

}  // namespace quarn::vision
