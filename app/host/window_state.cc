/*
 * Keeps a window's place as one JSON object in a file, written by WriteWindowState and read back
 * by ReadWindowState, both finding it through FileIn.
 */
#include "app/host/window_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_value.h"

namespace brindlex::host {
namespace {

// From UTF-8: a path made from a plain string would be read in Windows' ANSI code page, and lose a
// profile folder whose name is not ASCII.
std::filesystem::path FileIn(const std::string& folder) {
  return std::filesystem::path(std::u8string(folder.begin(), folder.end())) / kWindowStateFile;
}

}  // namespace

WindowState ReadWindowState(const std::string& folder) {
  std::ifstream in(FileIn(folder), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const Result<json::Value> kept = json::Parse(text.str());
  // An empty or damaged file ends here, as a default state rather than an error.
  if (!kept) return {};
  const bool* maximized = (*kept)["maximized"].boolean();
  return {.width = (*kept)["width"].integer<int32_t>(),
          .height = (*kept)["height"].integer<int32_t>(),
          .x = (*kept)["x"].integer<int32_t>(),
          .y = (*kept)["y"].integer<int32_t>(),
          .maximized = maximized && *maximized};
}

void WriteWindowState(const std::string& folder, const WindowState& state) {
  json::Object kept;
  const auto keep = [&kept](const char* name, const std::optional<int32_t>& value) {
    // A value that is none is left out, so that reading the file back gives none again.
    if (value) kept.push_back({name, int64_t{*value}});
  };
  keep("width", state.width);
  keep("height", state.height);
  keep("x", state.x);
  keep("y", state.y);
  kept.push_back({"maximized", state.maximized});
  const std::filesystem::path file = FileIn(folder);
  std::error_code error;
  // The error is set aside: without the folder the stream below fails to open, and writing to it
  // does nothing.
  std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream(file, std::ios::trunc | std::ios::binary)
      << json::Write(json::Value(std::move(kept)));
}

}  // namespace brindlex::host
