/*
 * Gives HTML to HTMLToMarkdown and compares the whole Markdown text, then does the same for
 * DecodeHTMLEntities on its own. The tables go from plain elements to escaped text, and from there
 * to the places where script, style and comments end. Later tests check properties instead of
 * single outputs: tags in any case convert alike, results have no blank edges or double empty
 * lines, and thousands of unclosed tags still convert.
 */
#include "tool/builtin/web/fetch/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace quarn::webfetch {
namespace {

// Several rows pin choices that HTML does not dictate. A link or image needs a quoted attribute,
// so an unquoted href leaves only the link text. A nested list item ends at the first closing tag,
// which puts the tail of the outer item into a paragraph of its own. A br with attributes is
// treated like an unknown tag and becomes a blank, so the last row of that kind ends in "d e" and
// not in a line break.
TEST(HTMLToMarkdownTest, Conversions) {
  struct Case {
    // want is the complete output, without a line feed at the end; name only labels a failure.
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
      {"escaped markup inside code stays text, decoded once",
       "<pre>&amp;lt;b&amp;gt; &lt;i&gt;x&lt;/i&gt;</pre>", "```\n&lt;b&gt; <i>x</i>\n```"},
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
      {"unclosed script runs to the end of the page", "<p>x</p><script>alert('hi')<p>y</p>", "x"},
      {"unclosed comment stays", "<p>shown</p><!-- unclosed", "shown\n\n<!-- unclosed"},
      {"unknown tags become blanks", "<span>a</span><span>b</span>", "a b"},
      {"entities", "<p>&lt;tag&gt; &copy &#169; &#x1F600; &amp;amp;</p>", "<tag> \u00a9 \u00a9 \U0001F600 &amp;"},
      {"carriage returns", "<p>a\r\nb\rc</p>", "a\nb\nc"},
      {"not HTML at all", "just text   with  blanks", "just text with blanks"},
      {"Latin-1 page", "<p>caf\xe9 cr\xe8me</p>", "caf\u00e9 cr\u00e8me"},
      {"Latin-1 inside a script", "<script>var s = '\xff\xfe';</script><p>ok</p>", "ok"},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(HTMLToMarkdown(c.html), c.want) << c.name;
}

// Tags have to be recognised before entities are decoded, and decoding must happen once. In the
// other order "&lt;b&gt;" would turn into a tag and vanish. With a second pass "&amp;lt;b" would
// end as "<b" instead of "&lt;b".
TEST(HTMLToMarkdownTest, EscapedTextStaysText) {
  struct Case {
    // In the row on control bytes the letters l and g follow \x01 directly. They are not
    // hexadecimal digits, so each escape ends in time and the page really holds a byte of value 1,
    // which must come out unchanged.
    std::string name, html, want;
  } cases[] = {
      {"in a paragraph", "<p>#include &lt;stdio.h&gt;</p>", "#include <stdio.h>"},
      {"in a preformatted block", "<pre>#include &lt;stdio.h&gt;\nint x;</pre>", "```\n#include <stdio.h>\nint x;\n```"},
      {"in code inside pre", "<pre><code>if (a &lt; b &amp;&amp; c &gt; d) {}</code></pre>",
       "```\nif (a < b && c > d) {}\n```"},
      {"in inline code", "<p>Use <code>&lt;br&gt;</code> here</p>", "Use `<br>` here"},
      {"numeric references", "<p>&#60;b&#62; &#x3C;i&#x3E;</p>", "<b> <i>"},
      {"doubly escaped, decoded once", "<p>&amp;lt;b&amp;gt; &amp;amp;</p>", "&lt;b&gt; &amp;"},
      {"in a heading", "<h2>&lt;h1&gt; tags</h2>", "## <h1> tags"},
      {"in a list item", "<ul><li>&lt;li&gt;</li></ul>", "- <li>"},
      {"in a link text and target", "<a href=\"/q?a=1&amp;lt=2\">&lt;em&gt;</a>", "[<em>](/q?a=1&lt=2)"},
      {"in an attribute", "<img alt=\"a &lt;b&gt; c\" src=\"x.png\">", "![a <b> c](x.png)"},
      {"a stray less-than sign is text", "<p>1 < 2 and 3 > 2</p><p>next</p>", "1 < 2 and 3 > 2\n\nnext"},
      {"a greater-than sign inside a quoted attribute", "<a href=\"/x\" title=\"a > b\">go</a>", "[go](/x)"},
      {"a tag inside a declaration is no tag", "<!x <b>y</b>", "y"},
      {"control bytes of the page stay as they are", "<p>a\x01lb\x01</p><pre>\x01g</pre>", "a\x01lb\x01\n\n```\n\x01g\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLToMarkdown(c.html), c.want) << c.name;
}

// The rows follow the HTML rules for the end of a script. After "<!--" a nested script start tag
// makes the next end tag close only the nested one, so "<!--<script>x</script>SECRET" is still
// script and the second end tag closes it. "<!-->" opens and closes the escape at once, so there
// the first end tag counts.
TEST(HTMLToMarkdownTest, ScriptsAndStylesEndWhereHTMLEndsThem) {
  struct Case {
    // SECRET marks text that belongs to a script, style or noscript element and must not reach the
    // output.
    std::string name, html, want;
  } cases[] = {
      {"unclosed", "<p>a</p><script>SECRET<p>b</p>", "a"},
      {"end tag with a blank", "<script>SECRET</script >after", "after"},
      {"end tag with a line feed and an attribute", "<script>SECRET</script\nx=\"y\">after", "after"},
      {"a comment inside does not swallow the end tag", "<script>SECRET<!--</script>x-->", "x-->"},
      {"an escape closed at once", "<script><!-->SECRET</script>after", "after"},
      {"a script start tag inside the escape", "<script><!--<script>x</script>SECRET</script>after", "after"},
      {"the escape ended before the start tag", "<script><!-- --><script></script>after", "after"},
      {"'>' in a quoted attribute of the start tag", "<script src=\">\">SECRET</script>b", "b"},
      {"'>' in a single-quoted attribute", "<script data-x='a>b'>SECRET</script>b", "b"},
      {"upper case", "<SCRIPT>SECRET</SCRIPT>ok", "ok"},
      {"a longer end tag name does not end it", "<script>SECRET</scripts>MORE</script>ok", "ok"},
      {"style", "<style>SECRET{}</style  >ok", "ok"},
      {"unclosed style", "<p>a</p><style>SECRET", "a"},
      {"noscript", "<noscript><p>SECRET</p></noscript >ok", "ok"},
      {"a script tag inside an attribute is no script", "<p title=\"<script>\">hello</p>", "hello"},
      {"a script tag inside a title is text", "<title>a <script> b</title><p>c</p>", "a <script> b\n\nc"},
      {"empty comments", "a<!-->b<!--->c<!-- x --!>d", "abcd"},
  };
  for (const auto& c : cases) {
    const std::string md = HTMLToMarkdown(c.html);
    EXPECT_EQ(md, c.want) << c.name;
    // This states the rule apart from the exact text, so a failure here shows at once that element
    // content leaked out.
    EXPECT_EQ(md.find("SECRET"), std::string::npos) << c.name;
  }
}

// A page in the style of generated manuals: upper-case tags and attribute
// names, and the '>' of each tag on the next line.
std::string manualPage(bool upper) {
  // Line feeds stand between a tag name and its attributes and before each '>', so a converter
  // that expects a blank or '>' right after the name would miss these tags.
  std::string page =
      "<HTML\n><HEAD\n><TITLE\n>Users</TITLE\n></HEAD\n><BODY\nCLASS=\"BOOK\"\n>"
      "<H1\nCLASS=\"TITLE\"\n><A\nNAME=\"AEN2\"\n>Users and Groups</A\n></H1\n>"
      "<DIV\nCLASS=\"TOC\"\n><DL\n><DT\n><B\n>Table of Contents</B\n></DT\n>"
      "<DT\n>1. <A\nHREF=\"#INTRO\"\n>Introduction</A\n></DT\n>"
      "<DT\n>2. <A\nHREF=\"#ENTRIES\"\n>Entries</A\n></DT\n></DL\n></DIV\n>"
      "<H2\nCLASS=\"SECT1\"\n><A\nNAME=\"INTRO\"\n></A\n>Introduction</H2\n>"
      "<P\n>See <A\nHREF=\"https://example.org/doc\"\nTARGET=\"_top\"\n>the docs</A\n>.</P\n>"
      "<UL\n><LI\n><P\n>root</P\n></LI\n><LI\n><P\n>daemon</P\n></LI\n></UL\n>"
      "<DL\n><DT\n>bin</DT\n><DD\n><P\n>Programs.</P\n></DD\n></DL\n>"
      "<TABLE\n><TR\n><TD\n>a</TD\n><TD\n>b</TD\n></TR\n></TABLE\n></BODY\n></HTML\n>";
  if (upper) return page;
  // The same page with tag and attribute names in lower case.
  std::string lower;
  // Only names inside tags may change case. Text such as "Users" and quoted values such as
  // "#INTRO" appear in the expected Markdown, so they must stay as they are.
  bool inTag = false;
  bool inValue = false;
  for (char c : page) {
    if (c == '<') inTag = true;
    // A '>' inside a quoted value does not end the tag, so the quote state is needed to find the
    // end.
    if (c == '>' && !inValue) inTag = false;
    if (c == '"') inValue = !inValue;
    // The condition covers the whole chain before the question mark. HREF="#INTRO" becomes
    // href="#INTRO": the name is lowered and the value is copied.
    lower += inTag && !inValue && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower;
}

TEST(HTMLToMarkdownTest, TagsInAnyCaseConvertAlike) {
  const std::string upper = HTMLToMarkdown(manualPage(true));
  // Comparing the two pages alone would accept the same mistake in both, so the text is pinned as
  // well.
  EXPECT_EQ(upper, HTMLToMarkdown(manualPage(false)));
  // An anchor with only a NAME gives its bare text or nothing at all, while one with an HREF gives
  // a link. Each DT, DD and table cell becomes a paragraph of its own.
  EXPECT_EQ(upper,
            "Users\n\n# Users and Groups\n\n**Table of Contents**\n\n1. [Introduction](#INTRO)\n\n"
            "2. [Entries](#ENTRIES)\n\n## Introduction\n\nSee [the docs](https://example.org/doc).\n\n"
            "- root\n\n- daemon\n\nbin\n\nPrograms.\n\na\n\nb");
}

TEST(HTMLToMarkdownTest, NeverEdgeWhiteSpaceOrDoubleEmptyLines) {
  // The inputs put blanks where different steps could leave them: in empty elements, inside a pre
  // block, after repeated br tags, and as references that only become blanks once they are
  // decoded.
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
    // Trimming the result once more must change nothing.
    EXPECT_EQ(md, platform::TrimSpace(md)) << html;
    // Three line feeds in a row would be two empty lines, and the rule holds for pre blocks too.
    EXPECT_EQ(md.find("\n\n\n"), std::string::npos) << html;
  }
}

TEST(HTMLToMarkdownTest, UnclosedTagsOfEveryKindConvert) {
  // Each opening tag without its closing tag, many times over, must still
  // convert (and quickly: the patterns never rescan per tag). An unclosed
  // script or style element runs to the end of the page, so it comes last.
  std::string html;
  for (int i = 0; i < 2000; ++i) {
    // No tag in this row is closed, and the comment openers never meet an end: "--!" would need a
    // '>' directly after it, but a '<' follows.
    html += "<a href=\"/x\"><b><i><code><li><blockquote><pre><h1><!--<!-- --!";
  }
  html += "<p>end</p>";
  const std::string md = HTMLToMarkdown(html);
  // The result is very long, so a failure prints only its last 80 bytes.
  EXPECT_TRUE(md.ends_with("end")) << md.substr(md.size() > 80 ? md.size() - 80 : 0);
  for (std::string tag : {"<script>", "<style>"}) {
    // The opening tag comes after the final paragraph, so everything before it has to survive
    // while "after" is swallowed.
    const std::string swallowed = HTMLToMarkdown(html + tag + "<p>after</p>");
    EXPECT_TRUE(swallowed.ends_with("end")) << tag;
    EXPECT_EQ(swallowed.find("after"), std::string::npos) << tag;
  }
}

// Without a semicolon the longest known name wins, so "&notit;" gives the sign for "not" followed
// by "it;". Numbers that are zero, surrogates or too large give U+FFFD, even when they have more
// digits than an integer can hold. 128 gives the euro sign, as the HTML standard maps it, and 1
// gives nothing. A reference without digits stays as written.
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
