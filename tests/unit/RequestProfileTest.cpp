// The request profile: URLs, header lines, credentials, presets, answers.

#include "platform/testing/ScriptedHttpClient.h"
#include "uploaders/RequestProfile.h"

#include <gtest/gtest.h>

#include "uploaders/LoginExchange.h"

namespace callerid {
namespace {

using platform::HttpHeader;

TEST(RequestProfileTest, JoinsAndNormalisesUrls) {
  struct Case {
    const char* base;
    const char* resource;
    const char* url;
  };
  const Case cases[] = {
      {"http://h/api", "status", "http://h/api/status"},
      // no scheme, trailing slash: "http://" in front, the slash goes, then one "/"
      {"example.org/", "/status", "http://example.org/status"},
      {"  example.org:8080/api/  ", "///STATUS", "http://example.org:8080/api/STATUS"},
      // a bare host:port is not a scheme
      {"localhost:8080", "x", "http://localhost:8080/x"},
      {"HTTPS://H/", "x", "HTTPS://H/x"},
      // only one trailing slash is removed; the joining "/" is then left out
      {"http://h/api//", "x", "http://h/api/x"},
      {"http://h", "?a=1&b=2", "http://h?a=1&b=2"},
      {"http://h/", "#frag", "http://h#frag"},
      {"http://h/api", "", "http://h/api"},
      {"http://h/api", "///", "http://h/api"},
      {"", "status", "status"},
      {"   ", "", ""},
      {"\thttp://h/api\r\n", "a", "http://h/api/a"},
      // what a URL cannot carry is percent-encoded; escapes already made stay
      {"http://h", " call log/é", "http://h/%20call%20log/%C3%A9"},
      {"http://h", "a\"b<c>{d}|e\\f^g`h", "http://h/a%22b%3Cc%3E%7Bd%7D%7Ce%5Cf%5Eg%60h"},
      {"http://h", "100%25/50%/x%4", "http://h/100%25/50%25/x%254"},
      {"http://u:p@h:1/a", "b;c=d,e!f*g'(h)~i", "http://u:p@h:1/a/b;c=d,e!f*g'(h)~i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("base '") + c.base + "' resource '" + c.resource + "'");
    EXPECT_EQ(joinRequestUrl(c.base, c.resource), c.url);
  }
}

// basicAuthorization base64-encodes "user:password" as UTF-8 bytes; the header is made even for
// two empty strings, and a colon inside the password is encoded like any other byte.
TEST(RequestProfileTest, BasicAuthorizationEncodesUserColonPassword) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  };
  const Case cases[] = {
      {"admin", "quirt", "Basic YWRtaW46cXVpcnQ="},
      {"", "", "Basic Og=="},  // sent also when both are empty
      {"886539214", "pw", "Basic ODg2NTM5MjE0OnB3"},
      {"d\xC3\xABv", "x:y", "Basic ZMOrdjp4Onk="},  // UTF-8 bytes; a colon in the password stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(basicAuthorization(Credentials{c.user, c.password}), c.header);
  }
  // Padding follows the input length modulo 3: one byte gives two characters and "==", two bytes
  // give three and "=", three bytes give four with no padding.
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("\xFF\xFE\xFD\xFC"), "//79/A==");
}

// The header lines come in a fixed order: Accept, Accept-Charset, User-Agent, Content-Type, and
// Authorization only when the request carries credentials.
TEST(RequestProfileTest, HeaderLinesOfEachKindOfClient) {
  Credentials credentials = presetCredentials();
  UploadRequest post = postRequest("h", "");
  post.credentials = credentials;
  UploadRequest login = prepareLogin({"h", "", "POST", "u", "p"}, credentials);
  // An event post with no credentials, so its list ends at Content-Type.
  const UploadRequest event = postRequest("h", "");

  const HttpHeader accept{"Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,"};
  const HttpHeader charset{"Accept-Charset", "utf-8, *;q=0.8"};
  const HttpHeader agent{"User-Agent", "DravolinPexar/1.0"};
  const HttpHeader json{"Content-Type", "application/json"};
  const HttpHeader presetAuth{"Authorization", "Basic YWRtaW46cXVpcnQ="};

  EXPECT_EQ(toHttpRequest(post).headers,
            (std::vector<HttpHeader>{accept, charset, agent, json, presetAuth}));
  // The login sends the stack's default agent, so no line of ours.
  EXPECT_EQ(toHttpRequest(login).headers,
            (std::vector<HttpHeader>{accept, charset, json, presetAuth}));
  EXPECT_EQ(toHttpRequest(event).headers, (std::vector<HttpHeader>{accept, charset, agent, json}));

  // The credentials are read at the moment of sending, by both requests.
  post.credentials = login.credentials = Credentials{"", ""};
  EXPECT_EQ(toHttpRequest(post).headers.back(), (HttpHeader{"Authorization", "Basic Og=="}));
  EXPECT_EQ(toHttpRequest(login).headers.back(), (HttpHeader{"Authorization", "Basic Og=="}));
}

// An uploader's post joins base and resource with one slash, keeps the body and uses 30000 ms for
// both timeouts.
TEST(RequestProfileTest, PresetsOfAnUploadersRequests) {
  UploadRequest postValue = postRequest("http://status.example/", "/post");
  postValue.body = "{\"a\":1}";
  const platform::HttpRequest post = toHttpRequest(postValue);
  EXPECT_EQ(post.method, platform::HttpMethod::Post);
  EXPECT_EQ(post.url, "http://status.example/post");
  EXPECT_EQ(post.body, "{\"a\":1}");
  EXPECT_EQ(post.connectTimeoutMs, 30000);
  EXPECT_EQ(post.readTimeoutMs, 30000);

  Credentials credentials = presetCredentials();
  const platform::HttpRequest login =
      toHttpRequest(prepareLogin({"h", "", "GET", "u", "p"}, credentials));
  EXPECT_EQ(login.connectTimeoutMs, 30000);
  EXPECT_EQ(login.readTimeoutMs, 30000);
  // The login body is JSON with CRLF line ends and four-space indents, filled from the preset
  // credentials passed in rather than from the "u" and "p" in the first argument.
  EXPECT_EQ(login.body,
            "{\r\n    \"username\": \"886539214\",\r\n    \"password\": \"brindle7\"\r\n}");
}

TEST(RequestProfileTest, SendGivesTheAnswerOrNothingOnTransportError) {
  // The script answers the first call with a 500 and every later call with a connect error.
  platform::ScriptedHttpClient http(
      [](const platform::HttpRequest&, size_t index) -> platform::HttpResult {
        if (index == 0)
          return platform::HttpAnswer{500, "server \xC3\xA9rror", "text/plain; charset=utf-8"};
        return platform::HttpError{platform::HttpErrorKind::Connect, "refused"};
      });
  const UploadRequest post = postRequest("http://h", "");

  // A server error status is still an answer, with its code and text; only a transport failure
  // gives nullopt.
  const std::optional<UploadAnswer> first = sendRequest(post, http);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->statusCode, 500);
  EXPECT_EQ(first->content, "server \xC3\xA9rror");

  EXPECT_FALSE(sendRequest(post, http).has_value());
}

// decodeAnswerText turns the body into UTF-8 by the charset of the content type, quoted or not:
// 0xE9 under Latin-1 becomes two UTF-8 bytes, 0x80 under windows-1252 becomes three, a UTF-8 BOM
// is dropped, and with an empty content type the UTF-8 bytes are kept.
TEST(RequestProfileTest, AnswerTextIsDecodedByItsCharset) {
  struct Case {
    std::string body;
    const char* contentType;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/html;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80 5", "text/plain; charset=windows-1252", "\xE2\x82\xAC 5"},
      {"\xEF\xBB\xBF{\"ok\":1}", "application/json", "{\"ok\":1}"},
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(decodeAnswerText(c.body, c.contentType), c.text);
  }
}

}  // namespace
}  // namespace callerid
