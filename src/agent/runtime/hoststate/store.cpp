/*
 * Holds the host's permission state behind a reader-writer lock and hands out copies of it. Every
 * change after construction runs through Store::Update, which edits a copy, normalises it and
 * swaps it in. Permission updates are first checked as a batch, then applied in order to the
 * permission context, from which the allow-rule table is rebuilt. The two direct allow-rule
 * methods write the table and the context side by side instead, so the same rules are held in two
 * places that have to be kept in step.
 */
#include "agent/runtime/hoststate/store.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "permission/rules.h"
#include "platform/text/text.h"

namespace quarn::hoststate {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::TrimSpace;

namespace {

constexpr std::string_view kRuleKinds[] = {kAlwaysAllowRules, kAlwaysDenyRules, kAlwaysAskRules};
constexpr std::string_view kDefaultMode = "default";
constexpr std::string_view kSessionSource = "session";

// Trims, drops blanks, sorts and removes duplicates: {" b", "a", "", "b"} becomes {"a", "b"}. The
// removals below rely on the sorted order for their binary searches.
std::vector<std::string> normalizeStrings(std::vector<std::string> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::string& s : items) {
    std::string t = TrimSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> unionOf(std::vector<std::string> a, std::span<const std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return normalizeStrings(std::move(a));
}

// The texts of a rule or directory list held in a context value.
std::vector<std::string> stringsFromValue(const Value& v) {
  // A typed string list comes back as stored, while a general list is trimmed and loses its
  // non-string items here. Neither is sorted, so callers that need order pass the result through
  // normalizeStrings.
  if (const auto* typed = v.AsStringList()) return *typed;
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.Items()) {
    if (!item.IsString()) continue;
    std::string t = TrimSpace(item.AsString());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Object mapFromValue(const Value& v) {
  // Works on a clone, so edits to the directory entries do not reach the context they were read
  // from until it is set again.
  if (v.IsObject() && !v.empty()) return jsonvalue::CloneMap(v.AsObject());
  return Object::New();
}

Value ruleListValue(std::vector<std::string> rules) {
  return Value::StringListOf(std::move(rules));
}

// Writes one source's rules into the addressed list, removing the source
// when there are none.
void setToolPermissionContextRules(Object& context, std::string_view kind,
                                   std::string_view source, std::vector<std::string> rules) {
  if (context.IsNull()) context = DefaultToolPermissionContext();
  std::string src = TrimSpace(source);
  // Rules need a source to be filed under, so a blank one changes no list.
  if (src.empty()) return;
  const Value& current = context.Get(kind);
  Object list = current.IsObject() ? current.AsObject() : Object::New();
  if (rules.empty()) {
    list.Erase(src);
  } else {
    list.Set(std::move(src), ruleListValue(std::move(rules)));
  }
  context.Set(kind, Value(std::move(list)));
}

std::vector<std::string> sourceRules(const Object& context, std::string_view kind,
                                     std::string_view source) {
  return stringsFromValue(context.Get(kind).Get(source));
}

// Any behaviour other than deny or ask lands on the allow list, so the caller has to have
// validated it first, as ApplyPermissionUpdates does with RuleBehavior.
std::string_view ruleKindFor(std::string_view behavior) {
  if (behavior == permission::kBehaviorDeny) return kAlwaysDenyRules;
  if (behavior == permission::kBehaviorAsk) return kAlwaysAskRules;
  return kAlwaysAllowRules;
}

std::string updateDestinationSource(const permission::Update& update) {
  std::string dest = TrimSpace(update.Destination);
  // An update without a destination belongs to the "session" source.
  return dest.empty() ? std::string(kSessionSource) : dest;
}

// Drops rules that have no text but neither sorts nor removes duplicates; the add and remove
// branches do that with NormalizeRuleList.
std::vector<std::string> permissionRuleStrings(const permission::Update& update) {
  std::vector<std::string> out;
  out.reserve(update.Rules.size());
  for (const permission::RuleValue& rule : update.Rules) {
    std::string text = permission::RuleValueToString(rule);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool isRuleUpdate(std::string_view type) {
  return type == permission::kUpdateAddRules || type == permission::kUpdateRemoveRules ||
         type == permission::kUpdateReplaceRules;
}

void setMode(State& state, std::string_view mode) {
  // The two copies of the mode differ when it is blank: for "  " the state's field becomes empty
  // while the context says "default".
  state.ToolPermissionMode = TrimSpace(mode);
  state.ToolPermissionContext.Set(
      kContextMode, Value(state.ToolPermissionMode.empty() ? std::string(kDefaultMode)
                                                           : state.ToolPermissionMode));
}

// |kind| is the rule list the update addresses, already validated.
void applyPermissionUpdate(State& state, const permission::Update& update,
                           std::string_view kind) {
  const std::string type = TrimSpace(update.Type);
  const std::string source = updateDestinationSource(update);
  if (type == permission::kUpdateSetMode) {
    setMode(state, update.Mode);
  } else if (type == permission::kUpdateAddRules) {
    std::vector<std::string> rules = NormalizeRuleList(permissionRuleStrings(update));
    // Adding nothing leaves the state alone, unlike a replace with no rules, which removes the
    // source.
    if (rules.empty()) return;
    Object context = NormalizeToolPermissionContext(state.ToolPermissionContext);
    // Adding {"Read", "Edit"} to a source that holds {"Read"} gives {"Edit", "Read"}; other
    // sources and the other two lists are untouched.
    std::vector<std::string> merged = unionOf(sourceRules(context, kind, source), rules);
    setToolPermissionContextRules(context, kind, source, std::move(merged));
    state.ToolPermissionContext = std::move(context);
  } else if (type == permission::kUpdateRemoveRules) {
    std::vector<std::string> rules = NormalizeRuleList(permissionRuleStrings(update));
    if (rules.empty()) return;
    Object context = NormalizeToolPermissionContext(state.ToolPermissionContext);
    // Both sides are trimmed before they are compared, so a rule goes only when its whole text
    // matches. If none is left, the setter below removes the source as well.
    std::vector<std::string> kept = normalizeStrings(sourceRules(context, kind, source));
    std::erase_if(kept, [&](const std::string& r) {
      return std::binary_search(rules.begin(), rules.end(), r);
    });
    setToolPermissionContextRules(context, kind, source, std::move(kept));
    state.ToolPermissionContext = std::move(context);
  } else if (type == permission::kUpdateReplaceRules) {
    // The old rules of this source are overwritten, not merged. The new ones may still hold
    // duplicates at this point; normalizeState cleans them at the end of the Update.
    setToolPermissionContextRules(state.ToolPermissionContext, kind, source,
                                  permissionRuleStrings(update));
  } else if (type == permission::kUpdateAddDirectories) {
    std::vector<std::string> dirs = normalizeStrings(update.Directories);
    if (dirs.empty()) return;
    Object context = NormalizeToolPermissionContext(state.ToolPermissionContext);
    Object entries = mapFromValue(context.Get(kAdditionalWorkingDirectories));
    for (const std::string& dir : dirs) {
      // The directory is the key, so adding one that is already there rewrites its entry with the
      // source of the latest update.
      entries.Set(dir, Value(Object{{"path", Value(dir)}, {"source", Value(source)}}));
    }
    context.Set(kAdditionalWorkingDirectories, Value(std::move(entries)));
    state.ToolPermissionContext = std::move(context);
    // Directories live both in the context and in this plain list, so both branches for
    // directories have to change the two together.
    state.AdditionalDirectories = unionOf(std::move(state.AdditionalDirectories), dirs);
  } else if (type == permission::kUpdateRemoveDirectories) {
    std::vector<std::string> dirs = normalizeStrings(update.Directories);
    if (dirs.empty()) return;
    Object context = NormalizeToolPermissionContext(state.ToolPermissionContext);
    Object entries = mapFromValue(context.Get(kAdditionalWorkingDirectories));
    // Removal goes by path alone; the source recorded in the entry is not compared with the
    // update's.
    for (const std::string& dir : dirs) entries.Erase(dir);
    context.Set(kAdditionalWorkingDirectories, Value(std::move(entries)));
    state.ToolPermissionContext = std::move(context);
    std::erase_if(state.AdditionalDirectories, [&](const std::string& d) {
      // The search list is trimmed and sorted, so each held directory is trimmed before it is
      // looked up.
      return std::binary_search(dirs.begin(), dirs.end(), TrimSpace(d));
    });
  }
  // Other update types are not ours to apply.
}

// Builds the table afresh from the context's allow lists, so a source that has no rules there
// drops out of the table too.
void syncToolAllowRulesFromPermissionContext(State& state) {
  Object context = NormalizeToolPermissionContext(state.ToolPermissionContext);
  RuleTable table;
  for (const jsonvalue::Member& m : context.Get(kAlwaysAllowRules).Members()) {
    std::vector<std::string> rules = normalizeStrings(stringsFromValue(m.value));
    if (!rules.empty()) table.emplace(m.key, std::move(rules));
  }
  state.ToolAllowRules = std::move(table);
}

// Covers the directories and the context only. The mode field and the allow-rule table stay as the
// mutation left them, so a mutation that changes either has to update its counterpart in the
// context itself.
void normalizeState(State& state) {
  state.AdditionalDirectories = normalizeStrings(std::move(state.AdditionalDirectories));
  if (state.ToolPermissionContext.IsNull()) {
    state.ToolPermissionContext = DefaultToolPermissionContext();
  }
  state.ToolPermissionContext = NormalizeToolPermissionContext(state.ToolPermissionContext);
}

}  // namespace

Object DefaultToolPermissionContext() {
  return Object{
      {kAdditionalWorkingDirectories, Value(Object::New())},
      {kAlwaysAllowRules, Value(Object::New())},
      {kAlwaysAskRules, Value(Object::New())},
      {kAlwaysDenyRules, Value(Object::New())},
      {kBypassAvailable, Value(false)},
      {kContextMode, Value(kDefaultMode)},
  };
}

std::vector<std::string> NormalizeRuleList(std::span<const std::string> rules) {
  return normalizeStrings(std::vector<std::string>(rules.begin(), rules.end()));
}

Object NormalizeToolPermissionContext(const Object& context) {
  Object out = DefaultToolPermissionContext();
  // The given members are laid over the defaults, so missing keys get a default and unknown keys
  // are carried along. Values are cloned, which leaves the caller's context unchanged by the
  // repairs below.
  for (const jsonvalue::Member& m : context) out.Set(m.key, jsonvalue::CloneValue(m.value));

  const Value& mode = out.Get(kContextMode);
  if (!mode.IsString() || platform::IsBlank(mode.AsString())) {
    out.Set(kContextMode, Value(kDefaultMode));
  }
  for (std::string_view kind : kRuleKinds) {
    Object rebuilt = Object::New();
    for (const jsonvalue::Member& m : out.Get(kind).Members()) {
      std::vector<std::string> rules = normalizeStrings(stringsFromValue(m.value));
      // A source left with no rules is not carried over, so {"session": [" "]} becomes an empty
      // list object.
      if (!rules.empty()) rebuilt.Set(m.key, ruleListValue(std::move(rules)));
    }
    out.Set(kind, Value(std::move(rebuilt)));
  }
  if (!out.Get(kAdditionalWorkingDirectories).IsObject()) {
    out.Set(kAdditionalWorkingDirectories, Value(Object::New()));
  }
  if (!out.Get(kBypassAvailable).IsBool()) out.Set(kBypassAvailable, Value(false));
  return out;
}

Store::Store(std::span<const std::string> additionalDirectories) {
  state_.AdditionalDirectories = NormalizeRuleList(additionalDirectories);
  state_.ToolPermissionContext = DefaultToolPermissionContext();
}

std::shared_ptr<Store> New(std::span<const std::string> additionalDirectories) {
  return std::make_shared<Store>(additionalDirectories);
}

// Copies field by field under the shared lock, cloning the context so that a caller's edits stay
// out of the store. A field added to State has to be copied here as well, or snapshots will show
// its default.
State Store::Snapshot() const {
  std::shared_lock lock(mu_);
  State copy;
  copy.AdditionalDirectories = state_.AdditionalDirectories;
  copy.FastMode = state_.FastMode;
  copy.ToolAllowRules = state_.ToolAllowRules;
  if (!state_.ToolPermissionContext.empty()) {
    copy.ToolPermissionContext = jsonvalue::CloneMap(state_.ToolPermissionContext);
  }
  copy.ToolPermissionMode = state_.ToolPermissionMode;
  return copy;
}

void Store::Update(const std::function<void(State&)>& mutation) {
  if (!mutation) return;
  // The lock is held while the mutation runs, so a mutation must not call back into this store:
  // the lock is not recursive.
  std::unique_lock lock(mu_);
  // Changed on a copy and swapped in whole: a mutation that throws half way
  // leaves the state as it was, never half-applied or un-normalised.
  State next = state_;
  mutation(next);
  normalizeState(next);
  state_ = std::move(next);
}

void Store::SetPermissionMode(std::string_view mode) {
  Update([&](State& s) { setMode(s, mode); });
}

void Store::SetFastMode(bool on) {
  Update([&](State& s) { s.FastMode = on; });
}

platform::Result<void> Store::ApplyPermissionUpdates(
    std::span<const permission::Update> updates) {
  if (updates.empty()) return {};
  // Resolve every addressed rule list first so a bad update refuses the whole
  // list before anything changes; an unknown behaviour must never widen the
  // allow rules.
  std::vector<std::string_view> kinds;
  kinds.reserve(updates.size());
  for (const permission::Update& u : updates) {
    if (!isRuleUpdate(TrimSpace(u.Type))) {
      // A placeholder that keeps kinds in step with updates by index; the branches for these types
      // do not use it.
      kinds.push_back(kAlwaysAllowRules);
      continue;
    }
    platform::Result<permission::Behavior> behavior = permission::RuleBehavior(u);
    if (!behavior) return platform::Fail(platform::Error::Wrap("hoststate: ", behavior.error()));
    kinds.push_back(ruleKindFor(*behavior));
  }
  // The whole batch is one Update, so a snapshot shows all of it or none. Later entries see the
  // effect of earlier ones, and the table is rebuilt once, after the last.
  Update([&](State& s) {
    for (size_t i = 0; i < updates.size(); ++i) applyPermissionUpdate(s, updates[i], kinds[i]);
    syncToolAllowRulesFromPermissionContext(s);
  });
  return {};
}

void Store::ReplaceToolAllowRules(std::string_view source, std::span<const std::string> rules) {
  std::string src = TrimSpace(source);
  if (src.empty()) return;
  std::vector<std::string> normalized = NormalizeRuleList(rules);
  Update([&](State& s) {
    // The table takes a copy before the next line moves the list into the context. An empty list
    // leaves an empty table entry here but removes the source from the context.
    s.ToolAllowRules[src] = normalized;
    setToolPermissionContextRules(s.ToolPermissionContext, kAlwaysAllowRules, src,
                                  std::move(normalized));
  });
}

void Store::MergeToolAllowRules(std::string_view source, std::span<const std::string> rules) {
  std::string src = TrimSpace(source);
  if (src.empty() || rules.empty()) return;
  Update([&](State& s) {
    std::vector<std::string> current;
    // The table, not the context, is the base of the merge, and the result is then written to
    // both, replacing what the context held for this source.
    if (auto it = s.ToolAllowRules.find(src); it != s.ToolAllowRules.end()) current = it->second;
    std::vector<std::string> merged = unionOf(std::move(current), rules);
    s.ToolAllowRules[src] = merged;
    setToolPermissionContextRules(s.ToolPermissionContext, kAlwaysAllowRules, src,
                                  std::move(merged));
  });
}

}  // namespace quarn::hoststate
