// A fetched page as a WebFetch result: binary bodies saved beside the
// project, HTML as Markdown, preapproved Markdown as it is, and otherwise the
// prompt applied by a summarizer or the page text under the prompt.

#include <fmt/format.h>

#include <cmath>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/web/fetch/internal.h"
#include "tool/builtin/web/fetch/markdown.h"
#include "tool/builtin/web/fetch/rules.h"

namespace quarn::webfetch {

namespace {

// Chosen for preapproved pages; other pages get the longer guidance below with its limits on
// quoting.
constexpr std::string_view kPreapprovedGuidance =
    "Provide a concise response based on the content above. Include relevant details, code examples and "
    "documentation excerpts as needed.";
constexpr std::string_view kGeneralGuidance =
    "Provide a concise response based only on the content above. In your response:\n"
    "- Quote at most 125 characters from any source document. Open-source software is fine to quote as long as "
    "its licence is respected.\n"
    "- Put exact language from the page in quotation marks; never reuse other language from it word for word.\n"
    "- Never comment on the legality of your own prompts and responses.\n"
    "- Never reproduce song lyrics.";

// Drops parameters and case: "Text/HTML; charset=utf-8" gives "text/html". Without a semicolon
// find returns npos, and substr then takes the whole string.
std::string mediaType(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  return platform::ToLower(platform::TrimSpace(contentType.substr(0, semi)));
}

int64_t durationSince(platform::Time start) { return platform::Now().Sub(start).Milliseconds(); }

// At most |limit| bytes of |text|, never ending inside a UTF-8 sequence.
std::string_view cutToLimit(std::string_view text, int64_t limit) {
  // A negative limit is treated as zero, since the cast to size_t further down would turn it into
  // a huge position.
  if (limit < 0) limit = 0;
  if (static_cast<int64_t>(text.size()) <= limit) return text;
  // Indexing at end is in range because the text is longer than the limit here. For the bytes 61
  // C3 A9 and a limit of 2, the byte at 2 is a continuation byte, so end moves back to 1, where C3
  // starts the sequence, and only 61 is kept.
  size_t end = static_cast<size_t>(limit);
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// An empty path means nothing was saved and hands the text back unchanged. The body size stands in
// when no saved size is known, and a blank content type is shown as application/octet-stream.
std::string appendWebFetchBinaryNotice(std::string text, std::string_view contentType, int64_t savedSize,
                                       int64_t bodySize, std::string_view path) {
  if (path.empty()) return text;
  const std::string type = platform::IsBlank(contentType) ? "application/octet-stream" : std::string(contentType);
  text += fmt::format("\n\n[Binary content ({}, {}) also saved to {}]", type,
                      webFetchFormatFileSize(savedSize > 0 ? savedSize : bodySize), path);
  return text;
}

// A URL that does not parse is not preapproved. The escaped path is passed on because the path
// prefix rules work on that form.
bool isPreapprovedWebFetchURL(std::string_view url) {
  auto parsed = platform::ParseURL(url);
  return parsed && IsPreapprovedFetchHost(parsed->Hostname(), parsed->EscapedPath());
}

// The length is that of the content to be returned and must be strictly below the limit, so a page
// of exactly the limit takes the ordinary route. The cheap tests come first and the URL is parsed
// last.
bool isPreapprovedMarkdownWebFetch(std::string_view url, std::string_view contentType, int64_t length,
                                   int64_t limit) {
  return limit > 0 && length < limit &&
         platform::ToLower(contentType).find("text/markdown") != std::string::npos && isPreapprovedWebFetchURL(url);
}

// An empty Path is the mark for "nothing saved"; pageOutput and the notice both go by it, not by
// Size.
struct SavedBinary {
  std::string Path;
  int64_t Size = 0;
};

// Builds the structured half of a result for a page fetched here. "bytes" counts the body as
// received, not the converted or cut text, and the duration is taken at this moment, so it
// includes the time a summarizer used.
jsonvalue::Object pageOutput(const RawWebFetchPage& page, platform::Time start, std::string_view requestURL,
                             const std::string& text, bool truncated, const SavedBinary& saved) {
  auto out = jsonvalue::Object::New();
  out.Set("bytes", static_cast<int64_t>(page.Body.size()));
  out.Set("code", page.Code);
  out.Set("codeText", page.CodeText);
  out.Set("contentType", page.ContentType);
  out.Set("durationMs", durationSince(start));
  out.Set("result", text);
  out.Set("url", std::string(requestURL));
  out.Set("truncated", truncated);
  // The two persisted keys appear together or not at all, so a reader can test for the path alone.
  if (!saved.Path.empty()) {
    out.Set("persistedPath", saved.Path);
    out.Set("persistedSize", saved.Size);
  }
  return out;
}

// Pairs the text block with its structured output. Callers build the output from the text first
// and move the text in afterwards, since the output needs it too.
tool::Result textResult(std::string text, jsonvalue::Object output, bool isError) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.IsError = isError;
  r.StructuredOutput = std::move(output);
  return r;
}

// Cuts the page to the limit, wraps it with the prompt and guidance, and lets the summarizer
// answer. The request carries both the finished ModelPrompt and its separate parts, with the same
// cut content in each, so a summarizer can use either. A failing summarizer fails the whole call;
// the page text is not returned in its place.
platform::Result<tool::Result> formatSummarizedWebFetchResult(const platform::Context& ctx, platform::Time start,
                                                              std::string_view requestURL, std::string_view prompt,
                                                              const RawWebFetchPage& page, std::string content,
                                                              const SavedBinary& saved,
                                                              const WebFetchSummarizer& summarizer) {
  bool truncated = false;
  // Content of exactly the limit is left whole. The marker is added after the cut, so the text
  // sent on may exceed the limit by the marker's length.
  if (static_cast<int64_t>(content.size()) > page.Limit) {
    content = std::string(cutToLimit(content, page.Limit)) + "\n\n[Content truncated due to length...]";
    truncated = true;
  }
  const bool preapproved = isPreapprovedWebFetchURL(requestURL);
  const std::string modelPrompt = fmt::format("\nWeb page content:\n---\n{}\n---\n\n{}\n\n{}\n", content, prompt,
                                              preapproved ? kPreapprovedGuidance : kGeneralGuidance);
  protocol::WebFetchSummarizeRequest request{
      .Bytes = static_cast<int64_t>(page.Body.size()),
      .Code = page.Code,
      .CodeText = page.CodeText,
      .Content = content,
      .ContentType = page.ContentType,
      .IsPreapproved = preapproved,
      .ModelPrompt = modelPrompt,
      .Prompt = std::string(prompt),
      .Truncated = truncated,
      .URL = std::string(requestURL),
  };
  auto answer = summarizer(ctx, request);
  if (!answer) return platform::Fail("failed to summarize fetched content: " + answer.error().message());
  std::string text = platform::TrimSpace(answer->Result);
  // Keeps the result from being blank when the summarizer succeeds but returns nothing except
  // whitespace.
  if (text.empty()) text = "No response from model";
  // Added before the output object is built, so "result" there and the text block carry the same
  // notice.
  text = appendWebFetchBinaryNotice(std::move(text), page.ContentType, saved.Size,
                                    static_cast<int64_t>(page.Body.size()), saved.Path);
  jsonvalue::Object out = pageOutput(page, start, requestURL, text, truncated, saved);
  // The summarizer's own members join the output after the standard ones; members with a blank key
  // are left out.
  for (const jsonvalue::Member& m : answer->Metadata.Members()) {
    if (!platform::IsBlank(m.key)) out.Set(std::string(m.key), jsonvalue::CloneValuePreserveTypedSlices(m.value));
  }
  // The page's HTTP status decides the error flag, so a good summary of a 404 page is still
  // reported as an error.
  return textResult(std::move(text), std::move(out), page.Code >= 400);
}

}  // namespace

// A type naming markdown is passed through even if it also mentions html. An HTML page whose
// conversion yields only blanks falls back to the raw body, so the caller still has something to
// show; all other types come back byte for byte.
std::string webFetchMarkdownContent(std::string_view body, std::string_view contentType) {
  const std::string type = platform::ToLower(contentType);
  if (type.find("markdown") == std::string::npos && type.find("html") != std::string::npos) {
    std::string markdown = platform::TrimSpace(HTMLToMarkdown(body));
    if (!markdown.empty()) return markdown;
  }
  return std::string(body);
}

// A declared type decides by itself and the body is not looked at: "image/svg+xml" is text because
// of "xml", "application/octet-stream" is binary even if it holds plain words. Only without a type
// does a NUL byte in the body make it binary.
bool isBinaryWebFetchContent(std::string_view contentType, std::string_view body) {
  const std::string type = mediaType(contentType);
  if (type.starts_with("text/") || type == "application/json" || type.find("xml") != std::string::npos ||
      type.find("markdown") != std::string::npos) {
    return false;
  }
  if (!type.empty()) return true;
  return body.find('\0') != std::string_view::npos;
}

// Parameters and case are dropped first, so "Image/PNG; q=1" gives ".png". An unlisted type falls
// to ".bin" and its name never reaches the file name.
std::string webFetchExtension(std::string_view contentType) {
  const std::string type = mediaType(contentType);
  if (type == "image/gif") return ".gif";
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  if (type == "application/pdf") return ".pdf";
  if (type == "application/zip") return ".zip";
  return ".bin";
}

// Steps by 1024 with at most one decimal, and a trailing ".0" is cut: 500 gives "500 bytes", 1536
// gives "1.5KB", 2048 gives "2KB", 5242880 gives "5MB".
std::string webFetchFormatFileSize(int64_t bytes) {
  const double kb = static_cast<double>(bytes) / 1024.0;
  auto oneDecimal = [](double v, std::string_view unit) {
    std::string s = fmt::format("{:.1f}", v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + std::string(unit);
  };
  if (kb < 1) return fmt::format("{} bytes", bytes);
  if (kb < 1024) return oneDecimal(kb, "KB");
  if (kb / 1024 < 1024) return oneDecimal(kb / 1024, "MB");
  return oneDecimal(kb / 1024 / 1024, "GB");
}

// Writes the body under .quarn/webfetch in the working directory and returns the path. The name
// comes from the tool use ID, so the same ID and type lead to the same path; without an ID the
// current time in nanoseconds is used.
platform::Result<std::string> persistWebFetchBinary(std::string_view workingDirectory, std::string_view toolUseID,
                                                    std::string_view contentType, std::string_view body) {
  std::string base = platform::TrimSpace(workingDirectory);
  // With no working directory given, the process's current one is made absolute, so the reported
  // path does not depend on where it is read.
  if (base.empty()) {
    auto cwd = platform::Abs(".");
    if (!cwd) return platform::Fail(cwd.error());
    base = *cwd;
  }
  std::string stem = platform::TrimSpace(toolUseID);
  if (stem.empty()) stem = fmt::format("webfetch-{}", platform::Now().UnixNano());
  // Every character outside letters, digits, '.', '_' and '-' becomes '-': "call/7:a" gives
  // "call-7-a". A slash in the ID can therefore not lead into another directory.
  for (char& c : stem) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '-';
  }
  const std::string dir = platform::Join(base, ".quarn", "webfetch");
  // The directory gets the shared mode while the file below gets the private one; the directory
  // must exist before the atomic write.
  if (auto made = platform::MkdirAll(dir, filesystem::SharedDirectoryMode()); !made) return platform::Fail(made.error());
  const std::string path = platform::Join(dir, stem + webFetchExtension(contentType));
  if (auto written = platform::WriteFileAtomic(path, body, filesystem::PrivateFileMode()); !written) {
    return platform::Fail(written.error());
  }
  return path;
}

// Takes the first route that fits: preapproved Markdown as it is, then a summarizer, then the
// plain page text under the prompt. A binary body is saved ahead of all three, and its content
// still goes on through the chosen route.
platform::Result<tool::Result> formatRawWebFetchResult(const platform::Context& ctx, platform::Time start,
                                                       std::string_view requestURL, std::string_view prompt,
                                                       const RawWebFetchPage& page) {
  SavedBinary saved;
  if (isBinaryWebFetchContent(page.ContentType, page.Body)) {
    auto path = persistWebFetchBinary(page.WorkingDirectory, page.Request.ToolUseID, page.ContentType, page.Body);
    // A body that cannot be saved fails the call, so no result claims a file that does not exist.
    if (!path) return platform::Fail("failed to persist binary response: " + path.error().message());
    saved = SavedBinary{*path, static_cast<int64_t>(page.Body.size())};
  }
  std::string content = webFetchMarkdownContent(page.Body, page.ContentType);
  // Measured in bytes after conversion; an HTML page over the limit as fetched may fit once it is
  // Markdown.
  const int64_t length = static_cast<int64_t>(content.size());
  if (page.Limit >= length && isPreapprovedMarkdownWebFetch(requestURL, page.ContentType, length, page.Limit)) {
    jsonvalue::Object out = pageOutput(page, start, requestURL, content, false, SavedBinary{});
    // The prompt is not applied on this route; the caller gets the document itself.
    return textResult(std::move(content), std::move(out), page.Code >= 400);
  }
  // The page's summarizer goes before the one from the environment; when neither is set the page
  // text is returned directly.
  WebFetchSummarizer summarizer = page.Summarizer ? page.Summarizer : envWebFetchSummarizer();
  if (summarizer) {
    return formatSummarizedWebFetchResult(ctx, start, requestURL, prompt, page, std::move(content), saved,
                                          summarizer);
  }
  const bool truncated = length > page.Limit;
  // Cut before the prompt is put in front, so the prompt does not use up any of the page's limit.
  std::string text(cutToLimit(content, page.Limit));
  if (!prompt.empty()) text = "Prompt: " + std::string(prompt) + "\n\n" + text;
  if (truncated) text += "\n\n[truncated]";
  text = appendWebFetchBinaryNotice(std::move(text), page.ContentType, saved.Size,
                                    static_cast<int64_t>(page.Body.size()), saved.Path);
  jsonvalue::Object out = pageOutput(page, start, requestURL, text, truncated, saved);
  return textResult(std::move(text), std::move(out), page.Code >= 400);
}

// Shapes a response an adapter has already fetched, so nothing is converted to Markdown, cut or
// summarized here. Gaps are filled from what is known: the request's URL for a blank one, the
// standard reason phrase for an empty code text.
tool::Result formatAdapterWebFetchResult(platform::Time start, std::string_view requestURL, std::string_view prompt,
                                         const protocol::WebFetchResponse& response) {
  std::string url = platform::TrimSpace(response.URL);
  if (url.empty()) url = std::string(requestURL);
  std::string codeText = response.CodeText;
  if (codeText.empty()) codeText = std::string(platform::http::StatusText(static_cast<int>(response.Code)));
  const bool isError = response.Code >= 400;
  // A redirect address ends the work early: the result is the message asking for a new call,
  // "bytes" is the length of that message, and content or metadata in the response is not used.
  if (std::string redirect = platform::TrimSpace(response.RedirectURL); !redirect.empty()) {
    std::string original = platform::IsBlank(response.OriginalURL) ? std::string(requestURL) : response.OriginalURL;
    std::string text = FormatFetchRedirectMessage(original, redirect, static_cast<int>(response.Code), prompt);
    auto out = jsonvalue::Object::New();
    out.Set("bytes", static_cast<int64_t>(text.size()));
    out.Set("code", response.Code);
    out.Set("codeText", codeText);
    out.Set("durationMs", durationSince(start));
    out.Set("result", text);
    out.Set("url", url);
    return textResult(std::move(text), std::move(out), isError);
  }
  std::string text = platform::TrimSpace(response.Result);
  // Falls through Result, the stripped content, then the raw content. A body made of tags alone
  // strips to nothing, so its markup is shown rather than an empty text.
  if (text.empty()) text = platform::TrimSpace(StripFetchHTML(response.Content));
  if (text.empty()) text = platform::TrimSpace(response.Content);
  if (!response.PersistedPath.empty()) {
    const std::string type =
        platform::IsBlank(response.ContentType) ? "application/octet-stream" : response.ContentType;
    text += fmt::format("\n\n[Binary content ({}, {}) also saved to {}]", type,
                        webFetchFormatFileSize(response.PersistedSize >= 1 ? response.PersistedSize : response.Bytes),
                        response.PersistedPath);
  }
  auto out = jsonvalue::Object::New();
  int64_t bytes = response.Bytes;
  // A count below 1 is taken as not given. The length of the content replaces it, or, when that is
  // blank, the length of the text, including any notice added above.
  if (bytes < 1) {
    bytes = static_cast<int64_t>(
        (platform::IsBlank(response.Content) ? text : response.Content).size());
  }
  out.Set("bytes", bytes);
  out.Set("code", response.Code);
  out.Set("codeText", codeText);
  out.Set("durationMs", durationSince(start));
  out.Set("result", text);
  out.Set("url", url);
  if (!response.ContentType.empty()) out.Set("contentType", response.ContentType);
  if (!response.Provider.empty()) out.Set("provider", response.Provider);
  // Runs before the persisted and truncated members are set, so those are written last and from
  // the response's own fields.
  for (const jsonvalue::Member& m : response.Metadata.Members()) {
    if (!platform::IsBlank(m.key)) out.Set(std::string(m.key), jsonvalue::CloneValuePreserveTypedSlices(m.value));
  }
  if (!response.PersistedPath.empty()) {
    out.Set("persistedPath", response.PersistedPath);
    out.Set("persistedSize", response.PersistedSize);
  }
  // Present only when true, whereas pageOutput writes the member in both cases.
  if (response.Truncated) out.Set("truncated", true);
  return textResult(std::move(text), std::move(out), isError);
}

}  // namespace quarn::webfetch
