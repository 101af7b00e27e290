/*
 * Turns the merged settings object into a typed profile. Many settings may stand in a nested
 * section or under an older-looking flat key, and small helpers pick the first usable value, so
 * the order of the candidates is the precedence. The memory directory is the exception: it is
 * worked out from the separate layers, because it matters which one named it. Values of the wrong
 * kind are passed over rather than reported.
 */
#include <initializer_list>

#include "config/config.h"
#include "config/settings/settings.h"
#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::settings {
namespace {

using jsonvalue::Kind;
using jsonvalue::Object;
using jsonvalue::Value;

// Anything but an object becomes an empty one, so lookups can go on without a check at each level.
Object section(const Value& v) { return v.IsObject() ? v.AsObject() : Object(); }

// The nested section when it has keys, else the flat fallback.
Object preferNonEmpty(const Value& nested, const Value& fallback) {
  // One object is chosen whole, with no merging: a runtime.provider holding only "type" hides a
  // "baseURL" in the top-level provider.
  if (nested.IsObject() && !nested.empty()) return nested.AsObject();
  return section(fallback);
}

// Only real booleans count: the text "true" or the number 1 are skipped.
std::optional<bool> firstBool(std::initializer_list<const Value*> candidates) {
  for (const Value* v : candidates) {
    if (v->IsBool()) return v->AsBool();
  }
  // An empty result keeps "not set" apart from an explicit false.
  return std::nullopt;
}

std::string firstText(std::initializer_list<const Value*> candidates) {
  for (const Value* v : candidates) {
    // Blank text counts as missing, so it cannot hide a later candidate.
    if (std::string t = jsonvalue::TrimmedStringValue(*v); !t.empty()) return t;
  }
  return "";
}

// Zero is the answer for missing, of the wrong kind, unparsable, zero and negative alike. NaN ends
// there too, because it fails f > 0.
double firstPositiveFloat(const Value& v) {
  double f = 0;
  switch (v.kind()) {
    case Kind::kFloat64:
    case Kind::kFloat32:
      f = v.AsDouble();
      break;
    case Kind::kInt64:
    case Kind::kInt32:
      f = static_cast<double>(v.AsInt64());
      break;
    case Kind::kNumber: {
      platform::FloatParse p = platform::ParseFloat(v.NumberText());
      if (!p.ok()) return 0;
      f = p.value;
      break;
    }
    default:
      return 0;
  }
  return f > 0 ? f : 0;
}

// Reading through the float lets a count be written as 3 or 3.0.
int64_t positiveInt(const Value& v) { return platform::FloatToInt64(firstPositiveFloat(v)); }

// Text entries of the given objects; later objects win name by name.
jsonvalue::StringMap mergeStringRecords(std::initializer_list<const Value*> values) {
  jsonvalue::StringMap out;
  for (const Value* v : values) {
    if (!v->IsObject()) continue;
    for (const jsonvalue::Member& m : v->Members()) {
      // An entry that is not text is skipped and does not remove an earlier one: {"A":"1"}
      // followed by {"A":2,"B":"3"} gives A=1 and B=3.
      if (m.value.IsString()) out[std::string(m.key)] = std::string(m.value.AsString());
    }
  }
  return out;
}

std::string memoryDirectoryOf(const Object& values) {
  Object memory = section(values.Get("memory"));
  return firstText({&memory.Get("directory"), &values.Get("autoMemoryDirectory")});
}

// Both sides of a comparison go through this, so a path written with "~" can equal the same path
// written out.
std::string memoryRootSpelling(std::string_view dir) {
  return platform::Clean(config::ExpandHome(platform::TrimSpace(dir)));
}

// Shared project settings come from the repository and so may not move the
// memory directory; the local ones only as LocalMemoryRootCounts says.
std::string trustedMemoryRoot(const Snapshot& snapshot) {
  // Without a list of layers there is no origin to check, so the merged values are used as they
  // are.
  if (snapshot.Sources.empty()) return memoryDirectoryOf(snapshot.Values);
  std::string result;
  for (const LoadedSource& source : snapshot.Sources) {
    const std::string name = NormalizeSource(source.Name);
    if (name == kProjectSettings) continue;
    if (name == kLocalSettings && !LocalMemoryRootCounts(snapshot, source)) continue;
    // The last layer that names a directory wins; a layer without one leaves the earlier choice in
    // place.
    if (std::string dir = memoryDirectoryOf(source.Values); !dir.empty()) result = std::move(dir);
  }
  return result;
}

}  // namespace

// A local file may name a memory root inside its own project, or repeat one that a layer outside
// the repository names. Naming none also counts, so callers see false only when there is a root to
// turn down.
bool LocalMemoryRootCounts(const Snapshot& snapshot, const LoadedSource& local) {
  const std::string named = memoryDirectoryOf(local.Values);
  if (named.empty()) return true;
  const std::string root = memoryRootSpelling(named);
  // The local file lies in <project>/.quarn/.
  const std::string path = platform::TrimSpace(local.Path);
  // For /work/app/.quarn/settings.local.json the first Dir gives /work/app/.quarn and the second
  // /work/app. The layer's root is used only when it has no path.
  const std::string project = !path.empty() ? platform::Dir(platform::Dir(path)) : platform::TrimSpace(local.Root);
  // With no known project the containment test is skipped, and only a matching root elsewhere can
  // make it count.
  if (!project.empty() && filesystem::LeadsWithinDirectory(root, project)) return true;
  for (const LoadedSource& other : snapshot.Sources) {
    const std::string name = NormalizeSource(other.Name);
    if (name == kProjectSettings || name == kLocalSettings) continue;
    if (std::string dir = memoryDirectoryOf(other.Values); !dir.empty() && memoryRootSpelling(dir) == root) {
      return true;
    }
  }
  return false;
}

// The nested or runtime value usually comes before the flat one. A new setting should put its
// candidates in the intended order, since nothing else decides between them.
settings::Profile Snapshot::Profile() const {
  const Object& t = Values;
  const Object r = section(t.Get("runtime"));
  const Object m = section(t.Get("memory"));
  const Object p = preferNonEmpty(r.Get("provider"), t.Get("provider"));
  const Object v = section(r.Get("vision"));
  const Object d = preferNonEmpty(m.Get("dream"), t.Get("autoDream"));
  const Object s = section(m.Get("summary"));

  settings::Profile out;
  out.AutoDreamEnabled =
      firstBool({&d.Get("enabled"), &m.Get("dreamEnabled"), &t.Get("autoDreamEnabled")});
  out.AutoDreamMinHours = firstPositiveFloat(d.Get("minHours"));
  out.AutoDreamMinSessions = positiveInt(d.Get("minSessions"));
  out.AutoMemoryEnabled = firstBool({&m.Get("enabled"), &t.Get("autoMemoryEnabled")});
  out.AutoMemoryExtractionEnabled =
      firstBool({&m.Get("extractionEnabled"), &t.Get("autoMemoryExtractionEnabled")});
  out.AutoMemoryMode = firstText({&m.Get("mode"), &t.Get("autoMemoryMode")});
  out.AutoMemoryDirectory = trustedMemoryRoot(*this);
  out.SessionMemoryEnabled = firstBool({&s.Get("enabled"), &t.Get("sessionMemoryEnabled")});
  out.SessionMemoryMinimumMessageTokensToInit = positiveInt(s.Get("minimumMessageTokensToInit"));
  out.SessionMemoryMinimumTokensBetweenUpdate = positiveInt(s.Get("minimumTokensBetweenUpdate"));
  out.SessionMemoryToolCallsBetweenUpdates = positiveInt(s.Get("toolCallsBetweenUpdates"));
  out.AutoCompactEnabled = firstBool({&r.Get("autoCompactEnabled"), &t.Get("autoCompactEnabled")});
  out.BackgroundModel = firstText({&r.Get("backgroundModel"), &t.Get("backgroundModel")});
  // Here the top-level key comes first, unlike the model settings, where runtime does.
  out.DefaultShell = firstText({&t.Get("defaultShell"), &r.Get("defaultShell")});
  // In this merge the later object wins, so runtime.env overrides the top-level "env" name by
  // name.
  out.Env = mergeStringRecords({&t.Get("env"), &r.Get("env")});
  out.FallbackModel = firstText({&r.Get("fallbackModel"), &t.Get("fallbackModel")});
  out.Model = firstText({&r.Get("model"), &t.Get("model")});
  out.ProviderBaseURL = firstText({&p.Get("baseURL"), &p.Get("baseUrl")});
  out.ToolDiscoveryTransport = firstText({&p.Get("toolDiscoveryTransport")});
  // "provider" may be an object or plain text. As text it leaves |p| without a "type", and the
  // text itself is then taken as the type.
  out.ProviderType = firstText({&p.Get("type"), &r.Get("provider"), &t.Get("provider")});
  out.VisionModel = firstText({&v.Get("model")});
  out.VisionProviderRef = firstText({&v.Get("providerRef"), &v.Get("provider")});
  return out;
}

}  // namespace quarn::settings
