#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace brindlex {

// Keeps everything that its logger is given. Safe on any thread; the logger may outlive it.
class LogCapture {
 public:
  const Logger& logger() const { return logger_; }

  std::string text() const {
    const std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

  // How often `part` occurs in the log.
  size_t Count(std::string_view part) const { return Split(text(), part).size() - 1; }
  bool Has(std::string_view part) const { return Count(part) > 0; }

 private:
  struct Lines {
    std::mutex mutex;
    std::string text;
  };

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  Logger logger_{[lines = lines_](std::string_view line) {
                   const std::lock_guard lock(lines->mutex);
                   lines->text += line;
                 },
                 Level::kDebug};
};

}  // namespace brindlex
