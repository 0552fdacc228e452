// The monitor page as the server produces it: the embedded template, the
// address tag, and the page's fixed content.

#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"
#include "platform/testing/FakeClock.h"
#include "service/core/SharedState.h"
#include "web/PageProducer.h"
#include "web/WebApplication.h"

namespace callerid {
namespace {

// Sets up a new SharedState and WebApplication for each call, sends GET / through them, checks the
// status and the HTML content type, and returns the body.
std::string pageFor(const std::string& localAddress, int32_t serverPort) {
  platform::FakeClock clock;
  SharedState state;
  state.LocalAddress.set(localAddress);
  state.ServerPort.store(serverPort);
  WebApplication app(state, clock);
  HttpRequest request;
  request.method = "GET";
  request.path = "/";
  HttpResponse response = app.handle(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
  return response.body;
}

// Every LF must follow a CR, and every CR must come before an LF. The page also starts with the
// doctype and ends with the closing html tag, each followed by CRLF.
TEST(MonitorPageTest, TemplateIsEmbeddedWithCrLfAfterEveryLine) {
  std::string_view page = monitorPageTemplate();
  ASSERT_GT(page.size(), 1000u);
  EXPECT_EQ(page.substr(0, 17), "<!DOCTYPE html>\r\n");
  EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\n') {
      ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at " << i;
    }
    if (page[i] == '\r') {
      ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  // Exactly one tag, inside the status URL.
  EXPECT_EQ(page.find("<#"), page.rfind("<#"));
  // The single tag is IPPort, inside the quoted status URL.
  EXPECT_NE(page.find("\"http://<#IPPort>/Dravolin/Pexar/CallerID/GetStatus\""),
            std::string_view::npos);
}

// The tag becomes "address:port", and no "<#" is left in the page. The port is written as
// configured: 65536 + 13647 shows as 79183.
TEST(MonitorPageTest, TagCarriesAddressAndFullPortValue) {
  std::string page = pageFor("127.0.0.5", 13647);
  EXPECT_NE(page.find("http://127.0.0.5:13647/Dravolin/Pexar/CallerID/GetStatus"),
            std::string::npos);
  EXPECT_EQ(page.find("<#"), std::string::npos);
  // The listener uses the low 16 bits; the page shows what was configured.
  EXPECT_NE(pageFor("127.0.0.5", 65536 + 13647).find("http://127.0.0.5:79183/Dravolin"),
            std::string::npos);
  // Produced afresh for every request.
  EXPECT_NE(pageFor("127.1.2.20", 80).find("http://127.1.2.20:80/Dravolin"), std::string::npos);
}

TEST(MonitorPageTest, WithoutAddressThePageFallsBackToItsOwnHost) {
  std::string page = pageFor("", 13647);
  EXPECT_NE(page.find("\"http://:13647/Dravolin/Pexar/CallerID/GetStatus\""), std::string::npos);
  // The script recognises the empty address part and asks the host the page
  // came from instead of opening a URL the browser rejects.
  EXPECT_NE(page.find("if (statusUrl.indexOf(\"http://:\") === 0)"), std::string::npos);
  EXPECT_NE(page.find("window.location.host + \"/Dravolin/Pexar/CallerID/GetStatus\""),
            std::string::npos);
}

// Each fixed string must be found somewhere in the page. The legend is checked separately below.
TEST(MonitorPageTest, PageHoldsItsFixedElements) {
  std::string page = pageFor("127.0.0.5", 13647);
  const char* expected[] = {
      "<html lang=\"en\">",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<title>OrvaneCallerID</title>",
      "<h1 id=\"title\" class=\"title\">OrvaneCallerID</h1>",
      "<div id=\"callerIDPanel\" class=\"caller-id-panel\">\r\n  <div class=\"panel-caption\">",
      "<div class=\"monitor-title\">Realtime CallerID Monitor</div>",
      "<div class=\"caption-line\"></div>",
      "<div class=\"company-name\">Dravolin Pexar</div>",
      "<div id=\"statusTable\" class=\"status-table\">",
      "<tr><th>Color</th><th>Status</th></tr>",
      "\"Ring\": \"#7fff00\"",
      "\"Inaccessible\": \"#b8b8b8\"",
      "setInterval(poll, 50)",
  };
  for (const char* text : expected) EXPECT_NE(page.find(text), std::string::npos) << text;
  // The legend lists the statuses in this order, each with its swatch.
  const char* legend[][2] = {{"inaccessible", "Inaccessible"},
                             {"hang-up", "Hang Up"},
                             {"disconnect", "Disconnect"},
                             {"Idle", "Idle"},
                             {"dial", "Dial"},
                             {"ring", "Ring"},
                             {"answer", "Answer"}};
  // Each legend row is searched from where the previous one was found. Rows in any other order are
  // therefore not found, and the test fails.
  size_t at = page.find("<tr><th>Color</th>");
  for (const auto& row : legend) {
    std::string html = std::string("<tr><td><div class=\"color-box ") + row[0] +
                       "\"></div></td><td>" + row[1] + "</td></tr>";
    size_t found = page.find(html, at);
    ASSERT_NE(found, std::string::npos) << html;
    at = found;
  }
  EXPECT_EQ(page.find("src="), std::string::npos);  // loads nothing else
  EXPECT_EQ(page.find("href="), std::string::npos);
}

// "<#" begins a tag. The name ends at a space or '>', and what follows the space up to '>' is
// passed as params. "<#>" gives an empty name. "<b>", a bare "<" and an unclosed "<#" are copied
// as they are. The callback runs once for each tag, in order.
TEST(MonitorPageTest, ProducerReplacesTagsAndCopiesOtherText) {
  PageProducer producer("a<#IPPort>b<#ipport x=1 y>c<#Other>d<#>e<b>f < g <#unclosed");
  std::vector<std::pair<std::string, std::string>> seen;
  std::string out = producer.produce([&](std::string_view tag, std::string_view params) {
    seen.emplace_back(std::string(tag), std::string(params));
    return std::string("[") + std::string(tag) + "]";
  });
  EXPECT_EQ(out, "a[IPPort]b[ipport]c[Other]d[]e<b>f < g <#unclosed");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"IPPort", ""}, {"ipport", "x=1 y"}, {"Other", ""}, {"", ""}}));
}

// The handler matches IPPort in any letter case, ignores the params, and answers "address:port".
// Any other name, even one that only starts with IPPort, gets an empty string.
TEST(MonitorPageTest, TagHandlerAnswersOnlyIpPort) {
  platform::FakeClock clock;
  SharedState state;
  state.LocalAddress.set("127.0.0.5");
  state.ServerPort.store(13647);
  RestSessionRegistry sessions(clock, 1500);
  PageProducer page("");
  WebModuleContext context{state, sessions, page, {}};
  TWebModule1 module(context);
  EXPECT_EQ(module.PageProducer1HTMLTag("IPPort", ""), "127.0.0.5:13647");
  EXPECT_EQ(module.PageProducer1HTMLTag("IPPORT", "any params"), "127.0.0.5:13647");
  EXPECT_EQ(module.PageProducer1HTMLTag("ipport", ""), "127.0.0.5:13647");
  EXPECT_EQ(module.PageProducer1HTMLTag("IPPort2", ""), "");
  EXPECT_EQ(module.PageProducer1HTMLTag("Port", ""), "");
}

}  // namespace
}  // namespace callerid
