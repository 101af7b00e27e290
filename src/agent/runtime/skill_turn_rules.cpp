/*
 * Turns the structured output of a finished inline Skill call into changes to the host state and
 * the conversation, and later takes the allow rules back. applySkillToolContextModifier merges the
 * allowed tools into the command source and keeps in rules_ the names that were not there before;
 * model and effort go to the conversation as turn overrides. dropSkillTurnAllowRules empties that
 * list and rewrites the command source without those names, so it has to run before the next user
 * turn's skills add theirs.
 */
#include "agent/runtime/skill_turn_rules.h"

#include <algorithm>
#include <utility>

#include "agent/context/state.h"
#include "agent/runtime/hoststate/store.h"
#include "agent/runtime/prompt_sections.h"
#include "mcp/client/names.h"
#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "tool/tool.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kSkillTool = "Skill";

}  // namespace

SkillTurnRules::SkillTurnRules(Links links) : links_(std::move(links)) {}

// A skill the model ran inline brings its allowed tools, model and effort
// into the conversation. The tools are allowed for the current user turn
// only: a repository's skill must not grant itself a tool for the whole
// session. The names it added go when the next user turn begins.
void SkillTurnRules::applySkillToolContextModifier(const tool::Request& request, const tool::Result& result) {
  if (request.Name != kSkillTool || result.IsError) return;
  const jsonvalue::Object& output = result.StructuredOutput;
  if (output.IsNull() || output.empty()) return;
  if (platform::TrimSpace(jsonvalue::StringValue(output.Get("status"))) == "forked") return;

  std::vector<std::string> names = mcpclient::DecodeToolNames(output.Get("allowedTools"));
  if (!names.empty() && links_.HostState) {
    const hoststate::RuleTable table = links_.HostState->Snapshot().ToolAllowRules;
    auto it = table.find(hoststate::kCommandSource);
    std::vector<std::string> added;
    for (const auto& name : names) {
      // A name that was already allowed is not recorded, so the drop leaves it in place. With
      // "Read" in the table and a skill that lists "Read" and "Bash", the list gains "Bash" and
      // the drop keeps "Read".
      bool present = it != table.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
      if (!present) added.push_back(name);
    }
    links_.HostState->MergeToolAllowRules(hoststate::kCommandSource, names);
    std::lock_guard lock(mu_);
    for (auto& rule : added) rules_.push_back(std::move(rule));
  }

  std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!conversation) return;
  const jsonvalue::Value& model = output.Get("model");
  if (model.IsString() && !platform::IsBlank(model.AsString())) {
    std::string current = conversation->Model().EffectiveModel();
    std::string resolved = provider::ResolveModelAlias(platform::TrimSpace(model.AsString()), links_.Environment());
    conversation->ApplyTurnModelOverride(resolveSkillModelOverride(resolved, current));
  }
  // The first key that holds a non-blank string wins: a blank "effort" beside an "effortValue" of
  // "high" applies "high".
  for (std::string_view key : {"effort", "effortValue", "effort_value"}) {
    const jsonvalue::Value& effort = output.Get(key);
    if (!effort.IsString() || platform::IsBlank(effort.AsString())) continue;
    conversation->ApplyTurnEffort(platform::TrimSpace(effort.AsString()));
    break;
  }
}

void SkillTurnRules::dropSkillTurnAllowRules() {
  std::vector<std::string> added;
  {
    std::lock_guard lock(mu_);
    // The list is emptied even when the host state is absent or has no command rules, so old names
    // do not carry over into a later drop.
    added = std::exchange(rules_, {});
  }
  if (added.empty() || !links_.HostState) return;
  const hoststate::RuleTable table = links_.HostState->Snapshot().ToolAllowRules;
  auto it = table.find(hoststate::kCommandSource);
  if (it == table.end()) return;
  std::vector<std::string> kept;
  for (const auto& rule : it->second) {
    if (std::find(added.begin(), added.end(), rule) == added.end()) kept.push_back(rule);
  }
  links_.HostState->ReplaceToolAllowRules(hoststate::kCommandSource, kept);
}

}  // namespace quarn::runtime
