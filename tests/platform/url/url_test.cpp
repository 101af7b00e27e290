#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quarn::platform {
namespace {

// Shorthands for building expected URLs.
URLUser userOnly(std::string name) { return URLUser{std::move(name), "", false}; }
URLUser userPass(std::string name, std::string password) {
  return URLUser{std::move(name), std::move(password), true};
}

std::string describe(const URL& u) {
  std::string out =
      "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" +
      (u.user ? u.user->username + (u.user->hasPassword ? ":" + u.user->password : "") : "<none>") +
      " host=" + u.host + " path=" + u.path + " rawPath=" + u.rawPath +
      " omitHost=" + std::to_string(u.omitHost) + " forceQuery=" + std::to_string(u.forceQuery) +
      " rawQuery=" + u.rawQuery + " fragment=" + u.fragment + " rawFragment=" + u.rawFragment;
  return out;
}

TEST(URLParseTest, SplitsComponentsAndWritesThemBack) {
  struct Case {
    std::string in;
    URL want;
    std::string out;  // String(); empty means the input itself
  };
  std::vector<Case> cases;
  auto add = [&](std::string in, URL want, std::string out = "") {
    cases.push_back({std::move(in), std::move(want), std::move(out)});
  };
  URL x;

  x = {};
  x.scheme = "http";
  x.host = "www.example.com";
  add("http://www.example.com", x);

  x.path = "/";
  add("http://www.example.com/", x);

  x = {};
  x.scheme = "http";
  x.host = "www.example.com";
  x.path = "/file one&two";
  x.rawPath = "/file%20one%26two";  // kept: the default encoding would not escape '&'
  add("http://www.example.com/file%20one%26two", x);

  x = {};
  x.scheme = "http";
  x.host = "www.example.com";
  x.path = "/a b";
  x.rawQuery = "q=c+d";
  add("http://www.example.com/a%20b?q=c+d", x);

  x = {};
  x.scheme = "http";
  x.host = "www.example.com";
  x.path = "/";
  x.fragment = "file one&two";
  x.rawFragment = "file%20one%26two";
  add("http://www.example.com/#file%20one%26two", x);

  x = {};
  x.scheme = "http";
  x.host = "www.example.com";
  x.path = "/";
  x.forceQuery = true;
  add("http://www.example.com/?", x);

  x.forceQuery = false;
  x.rawQuery = "foo=bar?";
  add("http://www.example.com/?foo=bar?", x);

  x.rawQuery = "q=rust+book";
  x.fragment = "foo&bar";
  add("http://www.example.com/?q=rust+book#foo&bar", x);

  x = {};
  x.scheme = "ftp";
  x.user = userOnly("webmaster");
  x.host = "www.example.com";
  x.path = "/";
  add("ftp://webmaster@www.example.com/", x);

  x.user = userOnly("john doe");
  add("ftp://john%20doe@www.example.com/", x);

  x = {};
  x.scheme = "http";
  x.user = userPass("user", "password");
  x.host = "example.com";
  add("http://user:password@example.com", x);

  x.user = userPass("user", "");
  add("http://user:@example.com", x);

  x.user = userPass("j@ne", "password");  // the last '@' ends the user part
  add("http://j@ne:password@example.com", x, "http://j%40ne:password@example.com");

  x.user = userPass("jane", "p@ssword");
  add("http://jane:p@ssword@example.com", x, "http://jane:p%40ssword@example.com");

  x.user = userPass("?am", "pa?sword");
  add("http://%3Fam:pa%3Fsword@example.com", x);

  x = {};
  x.scheme = "http";
  x.opaque = "www.example.com/";
  x.rawQuery = "q=rust+book";
  add("http:www.example.com/?q=rust+book", x);

  x = {};
  x.scheme = "mailto";
  x.opaque = "webmaster@example.org";
  add("MaIlTo:webmaster@example.org", x, "mailto:webmaster@example.org");

  x = {};
  x.scheme = "mailto";
  x.path = "/webmaster@example.org";
  x.omitHost = true;
  add("mailto:/webmaster@example.org", x);

  x = {};
  x.scheme = "data";
  x.opaque = "text/plain;base64,SGk=";
  add("data:text/plain;base64,SGk=", x);

  x = {};
  x.scheme = "file";
  x.path = "/home/adg/rabbits";
  add("file:///home/adg/rabbits", x);

  x = {};
  x.path = "/foo";
  x.rawQuery = "query=http://bad";
  add("/foo?query=http://bad", x);

  x = {};
  x.host = "foo";
  add("//foo", x);

  x = {};
  x.user = userOnly("user");
  x.host = "foo";
  x.path = "/path";
  x.rawQuery = "a=b";
  add("//user@foo/path?a=b", x);

  x = {};
  x.path = "///threeslashes";
  add("///threeslashes", x);

  x = {};
  x.path = "a/b/c";
  add("a/b/c", x);

  x = {};
  x.path = "*";
  add("*", x);

  add("", URL{});

  x = {};
  x.scheme = "http";
  x.host = "[fe80::1%en0]:8080";
  x.path = "/";
  add("http://[fe80::1%25en0]:8080/", x);

  x.host = "[fe80::1%en01-._~]:8080";
  add("http://[fe80::1%25%65%6e%301-._~]:8080/", x, "http://[fe80::1%25en01-._~]:8080/");

  x = {};
  x.scheme = "mysql";
  x.host = "a,b,c";
  x.path = "/bar";
  add("mysql://a,b,c/bar", x);

  x = {};
  x.scheme = "http";
  x.host = "\xe2\x98\xba.com";  // decoded host bytes are escaped when written
  x.path = "/";
  add("http://%E2%98%BA.com/", x);
  add("http://\xe2\x98\xba.com/", x, "http://%E2%98%BA.com/");

  x = {};
  x.scheme = "http";
  x.host = "h";
  x.path = "//";
  x.rawPath = "/%2f";
  add("http://h/%2f", x);

  x = {};
  x.scheme = "http";
  x.host = "h";
  x.path = "/";
  x.rawQuery = "a=%zz";  // queries are not checked here
  add("http://h/?a=%zz", x);

  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in << "\n got: " << describe(*got)
                            << "\nwant: " << describe(c.want);
    const std::string& out = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(got->String(), out) << c.in;
    auto again = ParseURL(got->String());
    ASSERT_TRUE(again.has_value()) << got->String();
    EXPECT_EQ(again->String(), out) << "round trip of " << c.in;
  }
}

TEST(URLParseTest, RejectsBadInputWithReferenceMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://a\xe2\x98\xba b/",
       "parse \"http://a\xe2\x98\xba b/\": invalid character \" \" in host name"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://rest.example:foo",
       R"(parse "http://rest.example:foo": invalid port ":foo" after host)"},
      {"http://x:8080x/", R"(parse "http://x:8080x/": invalid port ":8080x" after host)"},
      {"http://[::1]a/", R"(parse "http://[::1]a/": invalid port "a" after host)"},
      {"http://[::1]:x/", R"(parse "http://[::1]:x/": invalid port ":x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25%2F]/", R"(parse "http://[fe80::1%25%2F]/": invalid URL escape "%2F")"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/a%", R"(parse "http://x/a%": invalid URL escape "%")"},
      // User info, query and fragment are hidden in the quoted text.
      {"http://x/#%zz", R"(parse "http://x/#***": invalid URL escape "%zz")"},
      // The fragment is cut off before the rest is parsed, and left out of that error.
      {"http://x/%zz#frag", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {std::string("http://x/\0", 10),
       R"(parse "http://x/\x00": net/url: invalid control character in URL)"},
      {"http://us er@host/", R"(parse "http://***@host/": net/url: invalid userinfo)"},
      {"http://u%zz@host/", R"(parse "http://***@host/": invalid URL escape "%zz")"},
      {"http://u:p w@host/?key=k", R"(parse "http://***@host/?***": net/url: invalid userinfo)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << describe(*got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A colon in the first segment is a scheme when what precedes it is one.
  auto opaque = ParseURL("a:b/c");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "a");
  EXPECT_EQ(opaque->opaque, "b/c");
}

TEST(URLParseTest, HostnamePortAndRedaction) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"http://example.com", "example.com", ""},
      {"http://example.com:8080/x", "example.com", "8080"},
      {"http://example.com:", "example.com", ""},
      {"http://user:pw@API.Example.com:443", "API.Example.com", "443"},  // case kept
      {"http://[::1]:80", "::1", "80"},
      {"http://[::1]", "::1", ""},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"http://192.168.0.1:8080/", "192.168.0.1", "8080"},
      {"file:///etc/hosts", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(got->Port(), c.port) << c.in;
  }

  EXPECT_EQ(ParseURL("https://user:secret@host/p?q#f")->Redacted(),
            "https://user:xxxxx@host/p?q#f");
  EXPECT_EQ(ParseURL("https://user:@host/")->Redacted(), "https://user:xxxxx@host/");
  EXPECT_EQ(ParseURL("https://user@host/")->Redacted(), "https://user@host/");
  EXPECT_EQ(ParseURL("https://host/")->Redacted(), "https://host/");
}

// What error texts and diagnostics show of a URL: the secrets go, the place
// (scheme, host, port, path) stays, for text that parses and text that does
// not.
TEST(URLParseTest, RedactURLHidesUserInfoQueryAndFragment) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://user:pass@proxy.example:3128", "http://***@proxy.example:3128"},
      {"http://token@proxy.example:3128/", "http://***@proxy.example:3128/"},
      {"https://api.example:8443/v1?api_key=s3cr3t&x=1", "https://api.example:8443/v1?***"},
      {"https://u:p@api.example/v1/messages?key=s#frag", "https://***@api.example/v1/messages?***#***"},
      {"https://api.example/v1#access_token=s", "https://api.example/v1#***"},
      {"https://api.example/v1?", "https://api.example/v1?"},
      {"https://[::1]:9/p", "https://[::1]:9/p"},
      // Not parseable: cut by shape, a '/' in the password hidden too.
      {"http://u:pa/ss@host:8080/x?k=v", "http://***@host:8080/x?***"},
      {"http://us er:pw@host:1/", "http://***@host:1/"},
      {"user:pass@proxy.example:3128", "***@proxy.example:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"http://host:99999999/?token=t", "http://host:99999999/?***"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;

  EXPECT_EQ(RedactURLsIn("Unsupported proxy syntax in 'http://u:p@h:1?k=v': bad; see http://x/ ok"),
            "Unsupported proxy syntax in 'http://***@h:1?***': bad; see http://x/ ok");
  EXPECT_EQ(RedactURLsIn("no url here"), "no url here");
}

TEST(URLParseTest, StringOfBuiltURLs) {
  URL u;
  u.scheme = "https";
  u.host = "example.com";
  u.path = "a b/c?d";  // a relative path under a host gets its slash
  u.rawQuery = "x=1";
  u.fragment = "sec tion";
  EXPECT_EQ(u.String(), "https://example.com/a%20b/c%3Fd?x=1#sec%20tion");

  URL rel;
  rel.path = "a:b/c";  // would read as a scheme without "./"
  EXPECT_EQ(rel.String(), "./a:b/c");
  auto back = ParseURL(rel.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->path, "./a:b/c");

  URL stale;  // a raw path that no longer matches the path is ignored
  stale.scheme = "http";
  stale.host = "h";
  stale.path = "/new";
  stale.rawPath = "/old%2F";
  EXPECT_EQ(stale.EscapedPath(), "/new");
  EXPECT_EQ(stale.String(), "http://h/new");

  URL user;
  user.scheme = "http";
  user.user = userPass("a:b@c", "p/q?");
  user.host = "h";
  EXPECT_EQ(user.String(), "http://a%3Ab%40c:p%2Fq%3F@h");
}

TEST(URLEscapeTest, EscapesAndUnescapes) {
  const std::string all = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  struct Case {
    std::string in;
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {"-_.~", "-_.~", "-_.~"},
      {all,
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%"
       "3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }

  struct Unescape {
    const char* in;
    const char* want;  // nullptr: fails with |error|
    const char* error;
  };
  const Unescape unescapes[] = {
      {"1%41", "1A", nullptr},
      {"1%41%42%43", "1ABC", nullptr},
      {"%4a", "J", nullptr},
      {"%6F", "o", nullptr},
      {"a+b", "a b", nullptr},
      {"a%20b", "a b", nullptr},
      {"%", nullptr, R"(invalid URL escape "%")"},
      {"%a", nullptr, R"(invalid URL escape "%a")"},
      {"%1", nullptr, R"(invalid URL escape "%1")"},
      {"123%45%6", nullptr, R"(invalid URL escape "%6")"},
      {"%zzzzz", nullptr, R"(invalid URL escape "%zz")"},
      {"%\xff"
       "0",
       nullptr, R"(invalid URL escape "%\xff0")"},
  };
  for (const auto& c : unescapes) {
    auto got = QueryUnescape(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");  // '+' is a space only in queries
}

TEST(URLQueryTest, ParsesQueries) {
  using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto pairs = [](const QueryValues& v) {
    Pairs out;
    for (const auto& [k, list] : v) out.emplace_back(k, list);
    return out;
  };
  struct Case {
    const char* in;
    Pairs strict;  // when |error| is null
    const char* error;
    Pairs lenient;
  };
  const Case cases[] = {
      {"", {}, nullptr, {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, nullptr, {{"a", {"1"}}, {"b", {"2"}}}},
      {"b=2&a=1&b=3",
       {{"a", {"1"}}, {"b", {"2", "3"}}},
       nullptr,
       {{"a", {"1"}}, {"b", {"2", "3"}}}},
      {"ascii=%3Ckey%3A+0x90%3E",
       {{"ascii", {"<key: 0x90>"}}},
       nullptr,
       {{"ascii", {"<key: 0x90>"}}}},
      {"a=%3B&a%3Bb=1", {{"a", {";"}}, {"a;b", {"1"}}}, nullptr, {{"a", {";"}}, {"a;b", {"1"}}}},
      {"a&=x&&b=c=d&",
       {{"", {"x"}}, {"a", {""}}, {"b", {"c=d"}}},
       nullptr,
       {{"", {"x"}}, {"a", {""}}, {"b", {"c=d"}}}},
      {"a=1;b=2", {}, "invalid semicolon separator in query", {}},
      {"a=1&a=2;a=banana&c=3",
       {},
       "invalid semicolon separator in query",
       {{"a", {"1"}}, {"c", {"3"}}}},
      {"a=1&b=%zz&c=3", {}, R"(invalid URL escape "%zz")", {{"a", {"1"}}, {"c", {"3"}}}},
      {"%zz=1&b", {}, R"(invalid URL escape "%zz")", {{"b", {""}}}},
      // A later semicolon error replaces an earlier escape error.
      {"b=%zz&x;y", {}, "invalid semicolon separator in query", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseQuery(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(pairs(*got), c.strict) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
    EXPECT_EQ(pairs(ParseQueryLenient(c.in)), c.lenient) << c.in;
  }
}

TEST(URLQueryTest, EncodesSortedByKey) {
  QueryValues v;
  EXPECT_EQ(EncodeQuery(v), "");
  v.Add("q", "puppies");
  v.Add("oe", "utf8");
  EXPECT_EQ(EncodeQuery(v), "oe=utf8&q=puppies");

  QueryValues multi;
  multi.Add("q", "dogs");
  multi.Add("q", "&");
  multi.Add("q", "7");
  multi.Add("a b", "x y");
  multi.Add("empty", "");
  EXPECT_EQ(multi.Encode(), "a+b=x+y&empty=&q=dogs&q=%26&q=7");

  EXPECT_EQ(multi.Get("q"), "dogs");
  EXPECT_EQ(multi.Get("missing"), "");
  ASSERT_NE(multi.GetAll("q"), nullptr);
  EXPECT_EQ(multi.GetAll("q")->size(), 3u);
  EXPECT_TRUE(multi.Has("empty"));
  multi.Set("q", "cats");
  EXPECT_EQ(multi.Encode(), "a+b=x+y&empty=&q=cats");
  multi.Del("a b");
  multi.Del("absent");
  EXPECT_EQ(multi.Encode(), "empty=&q=cats");

  // Encoding and parsing agree.
  QueryValues tricky;
  tricky.Add("k&=", "v+%/ \xe2\x98\xba");
  tricky.Add("k&=", "2");
  EXPECT_EQ(ParseQuery(tricky.Encode()).value(), tricky);
}

// Arbitrary text from URL-ish characters: parsing never crashes, and what
// parses writes back to text that parses to the same text again.
TEST(URLParseTest, ArbitraryInputRoundTrips) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab:/?#[]@%25fF+ ;=&.-_~\\*!09\x01\x7f\xc2\xb5\xe2\x98\xba";
  const char* prefixes[] = {"", "http://", "https://u:p@", "//", "x:"};
  for (int i = 0; i < 20000; ++i) {
    std::string s = prefixes[rng() % std::size(prefixes)];
    for (int n = static_cast<int>(rng() % 20); n > 0; --n)
      s.push_back(alphabet[rng() % alphabet.size()]);
    auto u = ParseURL(s);
    if (u) {
      auto again = ParseURL(u->String());
      ASSERT_TRUE(again.has_value()) << s << " -> " << u->String();
      EXPECT_EQ(again->String(), u->String()) << s;
    }
    const QueryValues q = ParseQueryLenient(s);
    EXPECT_EQ(ParseQuery(q.Encode()).value(), q) << s;
  }
}

}  // namespace
}  // namespace quarn::platform
