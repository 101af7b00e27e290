#include "tool/builtin/web/fetch/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace quarn::webfetch {
namespace {

TEST(HTMLToMarkdownTest, Conversions) {
  struct Case {
    std::string name, html, want;
  } cases[] = {
      {"paragraph with bold", "<p>Hello <strong>world</strong></p>", "Hello **world**"},
      {"heading levels", "<h1>One</h1><h3 id=\"x\">Three <em>it</em></h3>", "# One\n\n### Three _it_"},
      {"heading in capitals", "<H2 CLASS='t'>Title <EM>x</EM></H2>", "## Title _x_"},
      {"image with alt only", "<p>a <img alt=\"Logo\"> b</p>", "a Logo b"},
      {"image with nothing", "<p>a<img>b</p>", "ab"},
      {"image with src only", "<img src=\"a.png\">", "![](a.png)"},
      {"data-src counts as src", "<img data-src=\"x.png\" alt='A'>", "![A](x.png)"},
      {"double quotes win", "<img src='single.png' data-src=\"double.png\">", "![](double.png)"},
      {"attributes decoded", "<img src=\"a.png?x=1&amp;y=2\" alt=\"A &amp; B\">", "![A & B](a.png?x=1&y=2)"},
      {"link", "<a href=\"https://x.com/?a=1&amp;b=2\">X <b>y</b></a>", "[X **y**](https://x.com/?a=1&b=2)"},
      {"single-quoted link", "<A HREF='/p' title=\"t\">go</A>", "[go](/p)"},
      {"unquoted link stays text", "<a href=foo>text</a>", "text"},
      {"link without text", "<a href=\"u\"></a>", "u"},
      {"link without target", "<a href=\"\">T</a>", "T"},
      {"strong inside emphasis", "<em>a <strong>b</strong></em>", "_a **b**_"},
      {"emphasis inside strong", "<strong>a <em>b</em></strong>", "**a _b_**"},
      {"inline code", "<p>Use <code> a`b </code> now</p>", "Use `a\\`b` now"},
      {"fenced code keeps lines, not indentation",
       "<pre><code class=\"py\">\nline1\n    indented\n\n\n\nend\n</code></pre>", "```\nline1\nindented\n\nend\n```"},
      {"escaped markup inside code",
       "<pre>&amp;lt;b&amp;gt; &lt;i&gt;x&lt;/i&gt;</pre>", "```\n<b> _x_\n```"},
      {"line breaks", "a<br>b<BR/>c<br />d<br class='x'>e", "a\nb\nc\nd e"},
      {"list items", "<ul><li>one</li><li></li><li> two <b>2</b> </li></ul>", "- one\n\n- two **2**"},
      {"nested list ends at the first close",
       "<ul><li>outer<ul><li>inner</li></ul> tail</li></ul>", "- outer inner\n\ntail"},
      {"table cells are paragraphs", "<table><tr><td>a</td><td>b</td></tr></table>", "a\n\nb"},
      {"block quotation", "<blockquote>first\n   second</blockquote>", "> first\n> second"},
      {"empty block quotation", "<p>a</p><blockquote> </blockquote><p>b</p>", "a\n\nb"},
      {"no-break spaces", "<p>&nbsp;a&nbsp; &nbsp;b&nbsp;</p>", "a\u00a0 \u00a0b"},
      {"script, style, noscript, svg and comments",
       "<p>x</p><script type=\"t\">alert('<p>')</script><STYLE>p{}</STYLE><noscript>n</noscript>"
       "<svg><text>s</text></svg><!-- <p>hidden</p> --><p>y</p>",
       "x\n\ny"},
      {"unclosed script stays as text", "<p>x</p><script>alert('hi')", "x\n\nalert('hi')"},
      {"unclosed comment stays", "<p>shown</p><!-- unclosed", "shown\n\n<!-- unclosed"},
      {"unknown tags become blanks", "<span>a</span><span>b</span>", "a b"},
      {"entities", "<p>&lt;tag&gt; &copy &#169; &#x1F600; &amp;amp;</p>", "<tag> \u00a9 \u00a9 \U0001F600 &amp;"},
      {"carriage returns", "<p>a\r\nb\rc</p>", "a\nb\nc"},
      {"not HTML at all", "just text   with  blanks", "just text with blanks"},
      {"Latin-1 page", "<p>caf\xe9 cr\xe8me</p>", "caf\u00e9 cr\u00e8me"},
      {"Latin-1 inside a script", "<script>var s = '\xff\xfe';</script><p>ok</p>", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLToMarkdown(c.html), c.want) << c.name;
}

TEST(HTMLToMarkdownTest, NeverEdgeWhiteSpaceOrDoubleEmptyLines) {
  const std::vector<std::string> inputs = {
      "",
      "   \n\n\t ",
      "<div>\n\n\n\n<p> a </p>\n\n\n\n</div>",
      "<pre>\n\n\n  x  \n\n\n</pre>",
      "&nbsp;<p>&nbsp;</p>&#x2003;x&#x3000;",
      "<li></li><li></li><blockquote></blockquote>",
      "<ul>\n<li>a</li>\n\n\n<li>b</li>\n</ul>\u2028\u2029",
      "<h1></h1><h2> </h2>text<br><br><br><br>more",
  };
  for (const std::string& html : inputs) {
    const std::string md = HTMLToMarkdown(html);
    EXPECT_EQ(md, platform::TrimSpace(md)) << html;
    EXPECT_EQ(md.find("\n\n\n"), std::string::npos) << html;
  }
}

TEST(HTMLToMarkdownTest, UnclosedTagsOfEveryKindConvert) {
  // Each opening tag without its closing tag, many times over, must still
  // convert (and quickly: the patterns never rescan per tag).
  std::string html;
  for (int i = 0; i < 2000; ++i) {
    html += "<a href=\"/x\"><b><i><code><li><blockquote><pre><h1><script><style><!--";
  }
  html += "<p>end</p>";
  const std::string md = HTMLToMarkdown(html);
  EXPECT_TRUE(md.ends_with("end")) << md.substr(md.size() > 80 ? md.size() - 80 : 0);
}

TEST(DecodeHTMLEntitiesTest, Basics) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a &amp b", "a & b"},
      {"&notit;", "\u00acit;"},
      {"&ampx", "&x"},
      {"&unknown;", "&unknown;"},
      {"&#0;", "\ufffd"},
      {"&#128;", "\u20ac"},
      {"&#xD800;", "\ufffd"},
      {"&#1114112;", "\ufffd"},
      {"&#99999999999999999999;", "\ufffd"},
      {"&#1;", ""},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"& ;", "& ;"},
      {"&&amp;", "&&"},
      {"&#65&#x42;&#X43", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::webfetch
