// HTML to Markdown on the pages WebFetch reads: a 1 MiB article should
// convert in well under 100 ms, and 10 MiB of tags that are never closed in
// under 2 s and within twelve times the article's figure per MiB, since every
// pattern is matched in time linear in the text.

#include <benchmark/benchmark.h>

#include <string>

#include "tool/builtin/web/fetch/markdown.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string article(size_t size) {
  const std::string section =
      "<section><h2 class=\"t\">Section heading</h2><p>Some <strong>bold</strong> and <em>emphasised</em> text "
      "with a <a href=\"https://example.org/a?b=1&amp;c=2\">link</a>, <code>inline_code()</code> and an "
      "<img src=\"/i.png\" alt=\"picture\">.</p><ul><li>first item</li><li>second <b>item</b></li></ul>"
      "<blockquote>quoted\nlines</blockquote><pre><code>int main() {\n  return 0;\n}</code></pre>"
      "<!-- a comment --><script>var x = 1;</script><table><tr><td>cell</td><td>&copy; &#169;</td></tr></table>"
      "</section>\n";
  std::string html = "<html><head><title>Article</title><style>p{}</style></head><body><h1>Title</h1>";
  while (html.size() < size) html += section;
  return html + "</body></html>";
}

// Opening tags of every pattern, none of them ever closed.
std::string unclosed(size_t size) {
  const std::string tags =
      "<a href=\"x\"><b><i><strong><em><code><li><blockquote><pre><h1><h2><h3><h4><h5><h6><script><style>"
      "<noscript><svg><!-- text ";
  std::string html;
  while (html.size() < size) html += tags;
  return html;
}

// The same without the raw-text elements, which run to the end of the page
// when unclosed, so that every pattern meets 10 MiB of unclosed tags; and
// the markup pass meets comments, declarations and quoted '>' never closed.
std::string unclosedMarkup(size_t size) {
  const std::string tags =
      "<a href=\"x\" title='a>b'><b><i><strong><em><code><li><blockquote><pre><h1><h2><h3><h4><h5><h6><svg>"
      "<!-- text <!x </x y=\"a>b\"  < 1 <?p ";
  std::string html;
  while (html.size() < size) html += tags;
  return html;
}

void BM_HTMLToMarkdown1MiB(benchmark::State& state) {
  const std::string html = article(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(quarn::webfetch::HTMLToMarkdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HTMLToMarkdown1MiB)->Unit(benchmark::kMillisecond);

void BM_HTMLToMarkdownAdversarial(benchmark::State& state) {
  const std::string html = unclosed(10 * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(quarn::webfetch::HTMLToMarkdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HTMLToMarkdownAdversarial)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HTMLToMarkdownAdversarialMarkup(benchmark::State& state) {
  const std::string html = unclosedMarkup(10 * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(quarn::webfetch::HTMLToMarkdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HTMLToMarkdownAdversarialMarkup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
