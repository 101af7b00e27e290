#include "agent/query/skills.h"

#include <algorithm>

#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

jsonvalue::List skillItems(const protocol::AttachmentMessage& attachment) {
  return jsonvalue::SliceValue(
      jsonvalue::FirstNonNil(attachment.Additional.Get("skills"), attachment.Content));
}

std::string trimmedSkillField(const jsonvalue::Value& item, std::string_view key) {
  return jsonvalue::TrimmedStringValue(jsonvalue::MapValue(item).Get(key));
}

}  // namespace

std::vector<std::string> InvokedSkills(const protocol::AttachmentMessage& attachment) {
  std::vector<std::string> out;
  for (const auto& item : skillItems(attachment)) {
    const std::string name = trimmedSkillField(item, "name");
    const std::string content = trimmedSkillField(item, "content");
    if (name.empty() || content.empty()) continue;
    std::string text = "### Skill: " + name;
    if (std::string path = trimmedSkillField(item, "path"); !path.empty()) text += "\nPath: " + path;
    text += "\n\n" + content;
    out.push_back(std::move(text));
  }
  return out;
}

std::string SkillDiscovery(const protocol::AttachmentMessage& attachment) {
  std::string lines;
  for (const auto& item : skillItems(attachment)) {
    const std::string name = trimmedSkillField(item, "name");
    const std::string description = trimmedSkillField(item, "description");
    if (name.empty() || description.empty()) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines += "- " + name + ": " + description;
  }
  if (lines.empty()) return "";
  return "Skills relevant to your task:\n\n" + lines +
         "\n\nThese skills encode project-specific conventions. Invoke via Skill(\"<name>\") for "
         "complete instructions.";
}

std::vector<std::string> ExtractSkillDiscoveryNames(const protocol::AttachmentMessage& attachment) {
  std::vector<std::string> out;
  for (const auto& item : skillItems(attachment)) {
    std::string name = trimmedSkillField(item, "name");
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quarn::query
