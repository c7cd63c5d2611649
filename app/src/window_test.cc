#include "app/src/window.h"

#include <gtest/gtest.h>

namespace brindlex::app {
namespace {

TEST(WindowTest, FitsTheHeightToThePrimaryMonitor) {
  const struct {
    std::optional<Monitor> monitor;
    double height;
  } cases[] = {
      {Monitor{1080, 1}, 700}, {Monitor{768, 1.25}, 520}, {Monitor{768, 1}, 658},
      {std::nullopt, 700},     {Monitor{2160, 2}, 700},   {Monitor{600, 1}, 520},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(WindowHeight(c.monitor), c.height);
}

TEST(WindowTest, GivesTheTitleBarItsColoursAsTheSystemWantsThem) {
  EXPECT_EQ(CaptionColor(true), 0x00291110u);
  EXPECT_EQ(CaptionColor(false), 0x00FDF6F7u);
}

TEST(WindowTest, NavigatesOnlyWithinThePagesOwnOrigin) {
  const struct {
    std::string_view address;
    bool allowed;
  } cases[] = {
      {"https://pages.brindlex.localhost/index.html", true},
      {"https://pages.brindlex.localhost/servers?x=1#top", true},
      {"http://pages.brindlex.localhost/index.html", false},
      {"https://pages.brindlex.localhost.example/", false},
      {"https://www.brindlex.example/en/privacy/", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowNavigation(c.address, "https", "pages.brindlex.localhost"), c.allowed)
        << c.address;
  }
}

TEST(WindowTest, AGenerationTellsADelayedTaskThatTheWindowMoved) {
  WindowGeneration generation;
  const uint32_t scheduled = generation.Read();
  EXPECT_EQ(generation.Read(), scheduled);
  EXPECT_EQ(generation.Advance(), scheduled + 1);
  EXPECT_NE(generation.Read(), scheduled);
}

}  // namespace
}  // namespace brindlex::app
