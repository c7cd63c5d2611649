/*
 * Checks that a window's state survives being written and read back, and that damaged or foreign
 * content yields only its usable members. Each test works in a randomly named folder below the
 * system's temporary one, which TearDown removes.
 */
#include "app/host/window_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace brindlex::host {
namespace {

class WindowStateTest : public testing::Test {
 protected:
  void TearDown() override {
    // Given an error code, remove_all reports a failure without throwing out of the teardown.
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  // A folder of this test's own, not made yet; its name is not ASCII, as a profile's may not be.
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() /
      ("window-state-" + std::to_string(std::random_device()()) + "-\u00EB");
  // Built from root_, and folder_ from this, so the three must stay declared in this order.
  const std::u8string roaming_ = (root_ / "roaming").u8string();
  const std::string folder_{roaming_.begin(), roaming_.end()};
};

TEST_F(WindowStateTest, KeepsThePlaceBetweenRunsInAFolderItMakes) {
  // A negative x is the place of a window on a monitor left of the primary one.
  const WindowState place{.width = 400, .height = 700, .x = -1280, .y = 0, .maximized = true};
  WriteWindowState(folder_, place);
  EXPECT_TRUE(std::filesystem::exists(root_ / "roaming" / kWindowStateFile));
  EXPECT_EQ(ReadWindowState(folder_), place);

  // Written again, the file holds the new place alone.
  WriteWindowState(folder_, {.width = 500, .height = 600});
  EXPECT_EQ(ReadWindowState(folder_), (WindowState{.width = 500, .height = 600}));
}

TEST_F(WindowStateTest, TakesOnlyWhatTheFileHoldsInItsForm) {
  // In the second case only y survives: "400" is a string, 700.5 a fraction, 4294967296 is 2^32
  // and past 32 bits, and 1 is no boolean.
  const struct {
    const char* text;
    WindowState read;
  } cases[] = {
      {R"({"width":400,"height":700,"x":10,"y":20,"maximized":false})",
       {.width = 400, .height = 700, .x = 10, .y = 20}},
      {R"({"width":"400","height":700.5,"x":4294967296,"y":-20,"maximized":1})", {.y = -20}},
      {R"({"maximized":true,"visible":false,"fullscreen":true})", {.maximized = true}},
      {"not json", {}},
      {"", {}},
  };
  std::filesystem::create_directories(root_ / "roaming");
  for (const auto& c : cases) {
    std::ofstream(root_ / "roaming" / kWindowStateFile, std::ios::trunc | std::ios::binary)
        << c.text;
    EXPECT_EQ(ReadWindowState(folder_), c.read) << c.text;
  }
  std::filesystem::remove(root_ / "roaming" / kWindowStateFile);
  EXPECT_EQ(ReadWindowState(folder_), WindowState{});
}

}  // namespace
}  // namespace brindlex::host
