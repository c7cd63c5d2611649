#pragma once

#include <string>
#include <string_view>

namespace brindlex::os {

// A new folder on the real file system, removed with its content when this is destroyed.
class Scratch {
 public:
  Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  const std::string& folder() const { return folder_; }
  std::string Path(std::string_view name) const;

  // A name for a real pipe that nobody else uses.
  std::string PipeName() const;

 private:
  std::string folder_;
};

}  // namespace brindlex::os
