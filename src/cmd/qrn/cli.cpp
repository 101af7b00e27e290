#include "cmd/qrn/cli.h"

#include <optional>
#include <utility>

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using platform::Result;

namespace {

enum class flagArity { kSwitch, kValue };

// What a flag does with its value (empty for a switch).
using flagApply = Result<void> (*)(runtimeCLI&, std::string_view value);

struct flagDef {
  std::string_view name;
  flagArity arity;
  flagApply apply;  // nullptr: accepted without effect
};

Result<void> setInputFormat(runtimeCLI& cli, std::string_view value) {
  cli.InputFormat = std::string(value);
  return {};
}

// Flags are matched by name after every leading "-" is removed.
constexpr flagDef kFlags[] = {
    {"input-format", flagArity::kValue, setInputFormat},
    // Accepted without effect: output is always JSON lines.
    {"output-format", flagArity::kValue, nullptr},
    {"verbose", flagArity::kSwitch, nullptr},
    {"replay-user-messages", flagArity::kSwitch, nullptr},
    {"prefill", flagArity::kValue, nullptr},
    {"sdk-url", flagArity::kValue, nullptr},
    {"debug-file", flagArity::kValue, nullptr},
    {"deep-link-repo", flagArity::kValue, nullptr},
    {"deep-link-origin", flagArity::kValue, nullptr},
    {"deep-link-last-fetch", flagArity::kValue, nullptr},
    {"bare", flagArity::kSwitch, nullptr},
    {"debug", flagArity::kSwitch, nullptr},
    {"mcp-debug", flagArity::kSwitch, nullptr},
    {"debug-to-stderr", flagArity::kSwitch, nullptr},
    {"enable-auth-status", flagArity::kSwitch, nullptr},
};

const flagDef* findFlag(std::string_view name) {
  for (const flagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool takesAsPromptWord(std::string_view arg) { return arg.empty() || arg[0] != '-'; }

std::string joinPrompt(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  return platform::TrimSpace(out);
}

std::string currentDirectory() {
  auto cwd = platform::Abs(".");
  return cwd ? *cwd : std::string(".");
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',' && text[i] != '\n') continue;
    std::string piece = platform::TrimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = i + 1;
  }
  return out;
}

jsonvalue::StringMap environmentMap(std::span<const std::string> entries) {
  jsonvalue::StringMap out;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    out.insert_or_assign(e.substr(0, eq), e.substr(eq + 1));
  }
  return out;
}

jsonvalue::StringMap qrnRuntimeEnvironment(const jsonvalue::StringMap& env) {
  jsonvalue::StringMap out = env;
  out.try_emplace("QUARN_PROMPT_CACHE_1H_ALLOWLIST", "repl_main_thread*,agent:*,sdk");
  out.try_emplace("ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", "1");
  out.try_emplace("QUARN_ENTRYPOINT", "qrn");
  out.insert_or_assign("QUARN_RUNTIME_KIND", "qrn");
  return out;
}

namespace {

std::string firstTrimmed(const jsonvalue::StringMap& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    std::string v = platform::TrimSpace(it->second);
    if (!v.empty()) return v;
  }
  return {};
}

bool openAIFamily(const jsonvalue::StringMap& env) {
  const std::string provider = platform::ToLower(firstTrimmed(env, {"QUARN_API_PROVIDER", "QUARN_MODEL_PROVIDER"}));
  for (std::string_view name : {"openai", "responses", "openai-responses", "openai_responses", "chat-completions",
                                "chat_completions", "openai-compatible"}) {
    if (provider == name) return true;
  }
  return false;
}

}  // namespace

std::string defaultRuntimeModel(const jsonvalue::StringMap& env) {
  return firstTrimmed(env, {openAIFamily(env) ? "OPENAI_MODEL" : "DIREDIZAR_MODEL", "QUARN_MODEL", "MODEL"});
}

std::string defaultRuntimeFallbackModel(const jsonvalue::StringMap& env) {
  return firstTrimmed(env,
                      {openAIFamily(env) ? "OPENAI_FALLBACK_MODEL" : "DIREDIZAR_FALLBACK_MODEL", "QUARN_FALLBACK_MODEL"});
}

Result<runtimeCLI> parseRuntimeCLI(std::span<const std::string> args) {
  runtimeCLI cli;
  const std::vector<std::string> entries = platform::Environ();
  cli.Options.CWD = currentDirectory();
  cli.Options.Env = qrnRuntimeEnvironment(environmentMap(entries));
  if (std::string m = defaultRuntimeModel(cli.Options.Env); !m.empty()) cli.Options.Model = std::move(m);
  if (std::string f = defaultRuntimeFallbackModel(cli.Options.Env); !f.empty()) cli.Options.FallbackModel = std::move(f);

  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-v" || arg == "-V" || arg == "--version") {
      cli.ShowVersion = true;
      continue;
    }
    if (arg == "-p" || arg == "--print") {
      if (i + 1 < args.size() && takesAsPromptWord(args[i + 1])) words.push_back(args[++i]);
      continue;
    }
    if (arg[0] != '-') {
      words.push_back(arg);
      continue;
    }

    std::string_view body(arg);
    body.remove_prefix(body.find_first_not_of('-') == std::string_view::npos ? body.size()
                                                                              : body.find_first_not_of('-'));
    std::optional<std::string_view> inlineValue;
    std::string_view name = body;
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }

    const flagDef* flag = findFlag(name);
    if (!flag) {
      // An unknown flag takes a following word with it, so "--other word"
      // does not turn "word" into prompt text.
      if (!inlineValue && i + 1 < args.size() && takesAsPromptWord(args[i + 1])) ++i;
      continue;
    }
    std::string_view value;
    if (flag->arity == flagArity::kValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        continue;  // a value flag standing last is dropped
      }
    }
    if (flag->apply) {
      if (auto r = flag->apply(cli, value); !r) return platform::Fail(r.error());
    }
  }
  cli.Prompt = joinPrompt(words);
  return cli;
}

}  // namespace quarn::qrn
