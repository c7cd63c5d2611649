#pragma once

#include <optional>
#include <utility>

namespace brindlex {

// Runs a function when the scope ends, unless dismissed first.
template <typename Function>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(Function function) : function_(std::move(function)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (function_) (*function_)();
  }

  void Dismiss() { function_.reset(); }

 private:
  std::optional<Function> function_;
};

}  // namespace brindlex
