/*
 * Declares the WebFetch tool: the description the model reads, the two-field input schema and the
 * flags and annotations attached to it. Nothing is fetched here; FetchDefinition only assembles
 * the data, and the schema is supplied through a callable that runs FetchInputSchema.
 */
#include "tool/builtin/web/fetch/definition.h"

#include "tool/schema.h"

namespace quarn::webfetch {

namespace {

// The model plans its calls by this text, so it has to follow the tool's behaviour. The 15-minute
// cache it mentions, for example, is kWebFetchCacheLifetime, which the page cache adds to the time
// of storing; a change to one needs a change to the other.
constexpr std::string_view kDescription =
    "IMPORTANT: WebFetch WILL FAIL for authenticated or private URLs. Before using this tool, check whether the URL "
    "points to an authenticated service (shared documents, wikis, issue trackers, private code hosting and the "
    "like). If so, look for a specialised MCP tool that gives authenticated access.\n\n"
    "- Fetches content from a specified URL and processes it using an AI model\n"
    "- Takes a URL and a prompt as input\n"
    "- Fetches the URL content, converts HTML to Markdown\n"
    "- Processes the content with the prompt using a small, fast model\n"
    "- Returns the model's response about the content\n"
    "- Use this tool when you need to retrieve and analyse web content\n\n"
    "Usage notes:\n"
    "  - IMPORTANT: If an MCP-provided web fetch tool is available, prefer it over this tool, as it may have fewer "
    "restrictions.\n"
    "  - The URL must be a fully-formed valid URL\n"
    "  - HTTP URLs will be automatically upgraded to HTTPS\n"
    "  - The prompt should describe what information you want to extract from the page\n"
    "  - This tool is read-only and does not modify any files\n"
    "  - Results may be summarised if the content is very large\n"
    "  - Includes a self-cleaning 15-minute cache for faster responses when repeatedly accessing the same URL\n"
    "  - When a URL redirects to a different host, the tool will inform you and provide the redirect URL in a "
    "special format. You should then make a new WebFetch request with the redirect URL to fetch the content.\n"
    "  - For URLs of the code-hosting site, prefer using its command-line tool through Bash instead (e.g., gh pr "
    "view, gh issue view, gh api).";

}  // namespace

// Both fields are required. The list at the end repeats the property names by hand, so renaming a
// property means changing it in both places.
tool::JSONSchema FetchInputSchema() {
  return tool::ObjectSchema(
      {
          {"url", {.Description = "The URL to fetch content from", .Type = "string", .Format = "uri"}},
          {"prompt", {.Description = "The prompt to run on the fetched content", .Type = "string"}},
      },
      {"url", "prompt"});
}

tool::Definition FetchDefinition() {
  tool::Definition d;
  d.Name = "WebFetch";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return FetchInputSchema(); };
  d.ConcurrencySafe = true;
  // Independent of the read-only hint below: the tool changes no files, yet a call still requires
  // permission.
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  // This key is spelled out in place, while the other two annotations use shared constants.
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "fetch and extract content from a URL");
  return d;
}

}  // namespace quarn::webfetch
