#include "app/src/window.h"

#include <gtest/gtest.h>

#include "app/src/testing/fake_host.h"
#include "base/testing/simulated_clock.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

TEST(WindowTest, FitsTheHeightToThePrimaryMonitor) {
  const struct {
    std::optional<host::Monitor> monitor;
    double height;
  } cases[] = {
      {host::Monitor{1080, 1}, 700}, {host::Monitor{768, 1.25}, 520}, {host::Monitor{768, 1}, 658},
      {std::nullopt, 700},           {host::Monitor{2160, 2}, 700},   {host::Monitor{600, 1}, 520},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(WindowHeight(c.monitor), c.height);
}

TEST(WindowTest, GivesTheTitleBarItsColoursAsTheSystemWantsThem) {
  EXPECT_EQ(CaptionColor(true), 0x00291110u);
  EXPECT_EQ(CaptionColor(false), 0x00FDF6F7u);
}

TEST(WindowTest, NavigatesOnlyWithinThePagesOwnOrigin) {
  // The pages' origin as each host serves them: a local host name, or a scheme of its own.
  const struct {
    std::string_view address;
    std::string_view scheme;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"https://pages.brindlex.localhost/index.html", "https", "pages.brindlex.localhost", true},
      {"https://pages.brindlex.localhost/servers?x=1#top", "https", "pages.brindlex.localhost",
       true},
      {"https://pages.brindlex.localhost", "https", "pages.brindlex.localhost", true},
      {"http://pages.brindlex.localhost/index.html", "https", "pages.brindlex.localhost", false},
      {"https://pages.brindlex.localhost.example/", "https", "pages.brindlex.localhost", false},
      {"https://pages.brindlex.localhostx/", "https", "pages.brindlex.localhost", false},
      {"https://user@pages.brindlex.localhost/", "https", "pages.brindlex.localhost", false},
      {"https://user:secret@pages.brindlex.localhost/", "https", "pages.brindlex.localhost", false},
      {"https://pages.brindlex.localhost:8443/", "https", "pages.brindlex.localhost", false},
      {"https://www.brindlex.example/en/privacy/", "https", "pages.brindlex.localhost", false},
      {"javascript:alert(1)", "https", "pages.brindlex.localhost", false},
      {"about:blank", "https", "pages.brindlex.localhost", false},
      {"file:///C:/windows/win.ini", "https", "pages.brindlex.localhost", false},
      {"brindlex://app/index.html", "brindlex", "app", true},
      {"brindlex://app/assets/index.js?x=1#y", "brindlex", "app", true},
      {"brindlex://app.example/index.html", "brindlex", "app", false},
      {"brindlex://app:8080/index.html", "brindlex", "app", false},
      {"brindlex://user@app/index.html", "brindlex", "app", false},
      {"https://app/index.html", "brindlex", "app", false},
      {"", "brindlex", "app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowNavigation(c.address, c.scheme, c.host), c.allowed) << c.address;
  }
}

TEST(WindowTest, AGenerationTellsADelayedTaskThatTheWindowMoved) {
  WindowGeneration generation;
  const uint32_t scheduled = generation.Read();
  EXPECT_EQ(generation.Read(), scheduled);
  EXPECT_EQ(generation.Advance(), scheduled + 1);
  EXPECT_NE(generation.Read(), scheduled);
}

class MainWindowTest : public testing::Test {
 protected:
  // Lets `duration` pass and runs what the delayed tasks posted.
  void Pass(Duration duration) {
    clock_.Advance(duration);
    desktop_.RunPosted();
  }

  SimulatedClock clock_{SimulatedClock::kLockstep};
  FakeDesktop desktop_;
  os::FakeFiles files_;
  const bridge::LogSink quiet_ = [](Level, std::string_view, std::string_view) {};
  bridge::PipeClient client_{clock_, quiet_};
  Shell shell_{clock_, files_, desktop_, client_, quiet_, {}, [] {}};
  std::shared_ptr<RecordingChannel> page_ = std::make_shared<RecordingChannel>();
  MainWindow main_{clock_, desktop_, shell_, quiet_};
};

TEST_F(MainWindowTest, MakesTheWindowAndShowsItEvenIfThePageNeverSaysItIsReady) {
  desktop_.monitor = std::optional(host::Monitor{1080, 1});
  main_.Show();
  ASSERT_EQ(desktop_.created.size(), 1u);
  const host::WindowOptions& made = desktop_.created.front();
  EXPECT_EQ(made.label, "main");
  EXPECT_EQ(made.height, 700);
  EXPECT_EQ(made.background, 0x101129FFu);
  // The title is drawn in the light colour on the dark bar, so that it can be read.
  EXPECT_EQ(desktop_.window->calls,
            (std::vector<std::string>{"caption " + std::to_string(0x00291110),
                                      "title " + std::to_string(0x00FDF6F7)}));
  EXPECT_FALSE(shell_.window_visible());

  Pass(3s);
  EXPECT_TRUE(shell_.window_visible());
  EXPECT_EQ(desktop_.window->calls.back(), "focus");
}

TEST_F(MainWindowTest, AReadyPageCancelsTheDelayedFocus) {
  main_.Show();
  main_.Focus(*desktop_.window);  // the page's window_ready
  const size_t calls = desktop_.window->calls.size();
  Pass(3s);
  EXPECT_EQ(desktop_.window->calls.size(), calls);
}

TEST_F(MainWindowTest, ClosingHidesAndOnlyTheLastCloseTearsDown) {
  shell_.Subscribe(page_);
  main_.Show();
  main_.Focus(*desktop_.window);
  EXPECT_FALSE(main_.OnEvent(*desktop_.window, WindowEvent::kCloseRequested));
  EXPECT_FALSE(shell_.window_visible());
  Pass(200s);
  main_.Show();  // brought back: the same window
  EXPECT_EQ(desktop_.created.size(), 1u);
  EXPECT_FALSE(main_.OnEvent(*desktop_.window, WindowEvent::kCloseRequested));
  Pass(100s);
  EXPECT_FALSE(desktop_.window->destroyed) << "the first close's teardown is stale";
  Pass(200s);
  EXPECT_TRUE(desktop_.window->destroyed);
  main_.OnEvent(*desktop_.window, WindowEvent::kDestroyed);
  page_->Take();
  shell_.SetUpdateReady(true);
  EXPECT_TRUE(page_->Take().empty()) << "the page went with its window";

  main_.Show();
  EXPECT_EQ(desktop_.created.size(), 2u);
}

TEST_F(MainWindowTest, ResizesTellWhetherThePageCanBeSeen) {
  main_.Show();
  FakeWindow& window = *desktop_.window;
  const struct {
    Result<bool> visible;
    Result<bool> minimized;
    bool seen;
  } cases[] = {
      {true, true, false},
      {true, false, true},
      {false, false, false},
      {Error("no answer"), false, true},
      {true, Error("no answer"), true},
  };
  for (const auto& c : cases) {
    window.visible = c.visible;
    window.minimized = c.minimized;
    main_.OnEvent(window, WindowEvent::kResized);
    EXPECT_EQ(shell_.window_visible(), c.seen);
  }
  main_.OnEvent(window, WindowEvent::kThemeLight);
  ASSERT_GE(window.calls.size(), 2u);
  EXPECT_EQ(window.calls[window.calls.size() - 2], "caption " + std::to_string(0x00FDF6F7));
  EXPECT_EQ(window.calls.back(), "title " + std::to_string(0x00291110));
}

}  // namespace
}  // namespace brindlex::app
