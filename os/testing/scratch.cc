/*
 * Makes a randomly named folder under the system's temporary directory and deletes the whole tree
 * with the object.
 */
#include "os/testing/scratch.h"

#include <filesystem>

#include "base/codec.h"
#include "base/random.h"
#include "base/testing/results.h"
#include "os/files.h"

namespace brindlex::os {

Scratch::Scratch() {
  const std::u8string parent = std::filesystem::temp_directory_path().u8string();
  folder_ = JoinPath(std::string(parent.begin(), parent.end()),
                     "brindlex-test-" + HexEncode(RandomArray<6>()));
  Must(Files::System().MakeFolder(folder_, Security::kInherited));
}

Scratch::~Scratch() {
  // Takes the error of a failed removal, which thrown out of a destructor would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(std::u8string(folder_.begin(), folder_.end()), ignored);
}

std::string Scratch::Path(std::string_view name) const { return JoinPath(folder_, name); }

}  // namespace brindlex::os
