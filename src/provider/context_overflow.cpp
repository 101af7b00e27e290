#include "provider/context_overflow.h"

#include <array>
#include <string>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "provider/errors.h"

namespace quarn::provider {
namespace {

// Wordings of a request that does not fit the context window. Only the
// bodiless status text is anchored at the start.
constexpr std::array<std::string_view, 28> kOverflowPatterns = {
    R"re((?i)\bprompt (?:is )?too long\b)re",
    R"re((?i)\brequest_too_large\b)re",
    R"re((?i)\brequest exceeds the maximum size\b)re",
    R"re((?i)\bcontext[_ ](?:window|length)[_ ]exceeded\b)re",
    R"re((?i)\bmodel_context_window_exceeded\b)re",
    R"re((?i)\bexceeds? (?:the )?(?:model'?s )?(?:maximum )?context (?:window|length)\b)re",
    R"re((?i)\bcontext window exceeds limit\b)re",
    R"re((?i)\bexceeds? (?:the )?available context size\b)re",
    R"re((?i)\bgreater than the context length\b)re",
    R"re((?i)\binput (?:is )?too long for (?:the |this |requested )?model\b)re",
    R"re((?i)\binput\s*\([\d,]+\s*tokens?\)\s*is longer than[\s\S]{0,100}\bcontext length\b)re",
    R"re((?i)\btoo many input tokens\b)re",
    R"re((?i)\binput token count[\s\S]{0,80}exceeds? the maximum\b)re",
    R"re((?i)\binput exceeds? the maximum number of tokens\b)re",
    R"re((?i)\binput length[\s\S]{0,80}exceeds?[\s\S]{0,80}(?:context|maximum allowed input length)\b)re",
    R"re((?i)\bmaximum prompt length is [\d,]+[\s\S]{0,100}\brequest contains [\d,]+ tokens?\b)re",
    R"re((?i)\bmaximum context length is [\d,]+ tokens?\b)re",
    R"re((?i)\breduce the length of the messages\b)re",
    R"re((?i)\bprompt token count of [\d,]+ exceeds? the limit of [\d,]+\b)re",
    R"re((?i)\bexceeded model token limit\b)re",
    R"re((?i)\bprompt has [\d,]+ tokens?, but the configured context size is [\d,]+ tokens?\b)re",
    R"re((?i)\btoo large for model with [\d,]+ maximum context length\b)re",
    R"re((?i)\bprompt too long; exceeded (?:max )?context length\b)re",
    R"re((?i)\btoo many tokens\b)re",
    R"re((?i)\btoken limit exceeded\b)re",
    R"re((?i)\btotal tokens?[\s\S]{0,80}exceeds? (?:the )?(?:model'?s )?(?:max|maximum|limit)\b)re",
    R"re((?i)^4(?:00|13)\s*(?:status code)?\s*\(no body\))re",
    R"re((?i)上下文(?:过长|超出|长度超)|超出最大上下文|请压缩上下文)re",
};

// Every overflow wording above contains one of these. They are looked for in
// the text folded as the patterns' case-insensitive matching folds it, so a
// text without any of them matches no overflow wording: most replies are
// decided without compiling a pattern.
constexpr std::array<std::string_view, 13> kOverflowLiterals = {
    "too long",         "request_too_large",      "exceed",           "greater than",
    "longer than",      "too many",               "maximum prompt length",
    "maximum context length", "reduce the length", "configured context size",
    "too large",        "(no body)",              "上下文",
};

// The case-insensitive patterns fold ASCII letters and, beyond ASCII, only
// the Kelvin sign (into k) and the long s (into s).
std::string foldForLiterals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\u212a") {
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\u017f") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool mayNameAnOverflow(std::string_view text) {
  const std::string folded = foldForLiterals(text);
  for (std::string_view literal : kOverflowLiterals) {
    if (folded.find(literal) != std::string::npos) return true;
  }
  return false;
}

// Rate, billing, reasoning-mode and window-size complaints: never an overflow.
constexpr std::array<std::string_view, 7> kExclusionPatterns = {
    R"re((?i)\brate limit\b)re",
    R"re((?i)\btoo many requests\b)re",
    R"re((?i)\bthrottl(?:e|ed|ing|ingexception)?\b)re",
    R"re((?i)\btokens per minute\b|\btpm\b)re",
    R"re((?i)\bbilling\b|\bquota\b|\binsufficient credits?\b)re",
    R"re((?i)\breasoning[\s\S]{0,40}(?:mandatory|required|cannot be disabled)\b)re",
    R"re((?i)\bcontext window[\s\S]{0,40}(?:too small|minimum is)\b)re",
};

// The size or number of images, documents or attachments, which compaction
// cannot help: never an overflow.
constexpr std::array<std::string_view, 2> kMediaPatterns = {
    R"re((?i)\b(?:image|media|pdf|attachment|document)\b[\s\S]{0,80}\b(?:too large|too many|exceeds?|maximum)\b)re",
    R"re((?i)\b(?:too large|too many|exceeds?|maximum)\b[\s\S]{0,80}\b(?:image|media|pdf|attachment|document)\b)re",
};

struct TokenCountPattern {
  std::string_view pattern;
  int actualGroup;
  int limitGroup;
};

constexpr std::array<TokenCountPattern, 9> kTokenCountPatterns = {{
    {R"re((?i)maximum context length of\s*([\d,]+)\s*tokens?[\s\S]{0,180}requested a total of\s*([\d,]+)\s*tokens?)re", 2, 1},
    {R"re((?i)prompt is too long[^0-9]*([\d,]+)\s*tokens?\s*>\s*([\d,]+))re", 1, 2},
    {R"re((?i)input\s*\(([\d,]+)\s*tokens?\)\s*is longer than[\s\S]{0,100}context length\s*\(([\d,]+)\s*tokens?\))re", 1, 2},
    {R"re((?i)input length\s*\(?([\d,]+)\)?[\s\S]{0,80}exceeds?[\s\S]{0,80}maximum context length\s*\(?([\d,]+)\)?)re", 1, 2},
    {R"re((?i)input token count\s*\(?([\d,]+)\)?[\s\S]{0,80}maximum number of tokens(?: allowed)?\s*\(?([\d,]+)\)?)re", 1, 2},
    {R"re((?i)maximum context length is\s*([\d,]+)\s*tokens?[\s\S]{0,180}resulted in\s*([\d,]+)\s*tokens?)re", 2, 1},
    {R"re((?i)maximum prompt length is\s*([\d,]+)[\s\S]{0,120}request contains\s*([\d,]+)\s*tokens?)re", 2, 1},
    {R"re((?i)model token limit\s*:\s*([\d,]+)\s*\(requested\s*:\s*([\d,]+)\))re", 2, 1},
    {R"re((?i)prompt has\s*([\d,]+)\s*tokens?[\s\S]{0,80}configured context size is\s*([\d,]+)\s*tokens?)re", 1, 2},
}};

struct CompiledTokenCountPattern {
  platform::Regex re;
  int actualGroup;
  int limitGroup;
};

template <size_t N>
std::vector<platform::Regex> mustCompilePatterns(const std::array<std::string_view, N>& patterns) {
  std::vector<platform::Regex> out;
  out.reserve(N);
  for (std::string_view p : patterns) out.push_back(platform::Regex::MustCompile(p));
  return out;
}

struct PatternTables {
  std::vector<platform::Regex> overflow = mustCompilePatterns(kOverflowPatterns);
  std::vector<platform::Regex> exclusion = mustCompilePatterns(kExclusionPatterns);
  std::vector<platform::Regex> media = mustCompilePatterns(kMediaPatterns);
};

const PatternTables& tables() {
  static const PatternTables* t = new PatternTables();
  return *t;
}

// Apart from the tables above: these are the costliest to compile and only a
// failed request needs them, while every reply's text meets the tables above.
const std::vector<CompiledTokenCountPattern>& tokenCountTable() {
  static const std::vector<CompiledTokenCountPattern>* t = [] {
    auto* out = new std::vector<CompiledTokenCountPattern>();
    for (const TokenCountPattern& p : kTokenCountPatterns) {
      out->push_back({platform::Regex::MustCompile(p.pattern), p.actualGroup, p.limitGroup});
    }
    return out;
  }();
  return *t;
}

bool anyMatches(const std::vector<platform::Regex>& patterns, std::string_view text) {
  for (const platform::Regex& re : patterns) {
    if (re.Match(text)) return true;
  }
  return false;
}

// A count with blanks and commas removed; 0, malformed and out-of-range
// texts give nothing.
std::optional<int64_t> parseCount(std::string_view group) {
  std::string digits;
  for (char c : platform::TrimSpaceView(group)) {
    if (c != ',') digits += c;
  }
  platform::IntParse parsed = platform::ParseInt(digits);
  if (!parsed.ok() || parsed.value < 1) return std::nullopt;
  return parsed.value;
}

}  // namespace

bool IsContextOverflowResponse(int status, std::string_view text) {
  std::string_view trimmed = platform::TrimSpaceView(text);
  // No pattern matches an empty text; the tables are compiled only once a
  // text needs them.
  if (trimmed.empty()) return status == 413;
  // Without an overflow wording only a 413 could still count, and then only
  // when no exclusion matches.
  if (status != 413 && !mayNameAnOverflow(trimmed)) return false;
  const PatternTables& t = tables();
  if (anyMatches(t.exclusion, trimmed)) return false;
  if (anyMatches(t.media, trimmed)) return false;
  if (anyMatches(t.overflow, trimmed)) return true;
  return status == 413;
}

bool IsContextOverflowError(const platform::Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return false;
  return IsContextOverflowResponse(api->StatusCode, api->Type + " " + api->Message + " " + api->Body);
}

std::optional<ContextOverflowTokenCounts> ParseContextOverflowTokenCounts(std::string_view text) {
  for (const CompiledTokenCountPattern& p : tokenCountTable()) {
    std::vector<std::string> groups = p.re.FindStringSubmatch(text);
    if (groups.empty()) continue;
    std::optional<int64_t> actual = parseCount(groups[p.actualGroup]);
    std::optional<int64_t> limit = parseCount(groups[p.limitGroup]);
    if (actual && limit) return ContextOverflowTokenCounts{*actual, *limit};
  }
  return std::nullopt;
}

std::optional<ContextOverflowTokenCounts> ParseContextOverflowErrorTokenCounts(
    const platform::Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return std::nullopt;
  for (const std::string& text : {api->Message, api->Body, api->Error()}) {
    if (auto counts = ParseContextOverflowTokenCounts(text)) return counts;
  }
  return std::nullopt;
}

}  // namespace quarn::provider
