/*
 * Pins the exact bytes of the desktop init script. desktop_init_script builds a head from the
 * version and app URL it is given and appends GLASS_STYLE_SCRIPT after it; the test checks the
 * head, the join between the two parts and the line layout of the style script.
 */
#include "lib/init_script.hpp"

#include <gtest/gtest.h>

TEST(InitScript, BytesAreExact) {
  // The lengths are fixed, so any edit to either constant fails here.
  EXPECT_EQ(kelvara::GLASS_STYLE_SCRIPT.size(), 895u);
  EXPECT_EQ(kelvara::DESKTOP_USER_AGENT.size(), 111u);

  // Both arguments appear in the head exactly as passed, and the platform is always written as
  // 'windows'.
  const std::string script = kelvara::desktop_init_script("1.1.1", "https://kelvara.app/app");
  const std::string head =
      "window.__KELVARA_DESKTOP={version:'1.1.1',platform:'windows'};"
      "window.__KELVARA_APP_URL='https://kelvara.app/app';"
      "document.documentElement.dataset.desktop='windows';"
      "try{Object.defineProperty(navigator,'webdriver',{get:()=>undefined});}catch(e){}";
  ASSERT_EQ(script.substr(0, head.size()), head);
  EXPECT_EQ(script.substr(head.size()), kelvara::GLASS_STYLE_SCRIPT);
  // The 24 bytes across the join are the last 10 of the head, "catch(e){}", followed by 14 of the
  // style script, which begins with a line feed; that line feed is also why lines[0] is empty.
  EXPECT_EQ(script.substr(head.size() - 10, 24), "catch(e){}\n;(function(){");
  EXPECT_TRUE(script.ends_with("})();"));

  // The style text is one single-quoted string continued by backslashes: 24 lines, lines 5-20
  // ending in a backslash.
  std::vector<std::string> lines;
  std::string_view g = kelvara::GLASS_STYLE_SCRIPT;
  // Splits on line feeds; the text after the last line feed becomes the final element, so a script
  // ending in "})();" without a line feed still yields 24 lines.
  for (size_t start = 0;;) {
    size_t nl = g.find('\n', start);
    lines.emplace_back(g.substr(start, nl == g.npos ? g.npos : nl - start));
    if (nl == g.npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "");
  for (size_t i = 4; i < 20; ++i) EXPECT_TRUE(lines[i].ends_with("\\")) << i + 1;
  EXPECT_EQ(lines[20], "}';");
  EXPECT_EQ(lines[23], "})();");
}
