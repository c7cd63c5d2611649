#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/bridge/src/log.h"
#include "base/clock.h"
#include "os/files.h"

namespace brindlex::app {

// Files larger than this are emptied when the journal opens them.
inline constexpr uint64_t kJournalKeep = 512 * 1024;

// 2026-12-21T13:05:07.25Z: UTC, whole milliseconds, the fraction only when there is one. Empty for
// a year beyond 9999.
std::string FormatJournalTime(WallTime time);

// Whether the journal keeps a record of `target`: the program's own modules and the pipe client.
bool LogTargetFilter(std::string_view target);

// The program's own log file, app.log: one line for each record of INFO or above whose target it
// keeps. Safe on any thread; lines never interleave.
class Journal {
 public:
  // Creates `folder` with its parents, and opens app.log there to append, emptied first when it
  // holds more than kJournalKeep bytes.
  static Result<std::shared_ptr<Journal>> Open(os::Files& files, const std::string& folder,
                                               const Clock& clock);

  // Made only by Open.
  class Key {
    friend class Journal;
    Key() = default;
  };
  Journal(Key /*key*/, std::unique_ptr<os::File> file, const Clock& clock)
      : file_(std::move(file)), clock_(clock) {}

  void Write(Level level, std::string_view target, std::string_view message);

  // A sink that writes here, and keeps the journal open as long as it is held.
  static bridge::LogSink SinkOf(std::shared_ptr<Journal> journal);

 private:
  std::mutex mutex_;
  std::unique_ptr<os::File> file_;  // guarded by mutex_
  const Clock& clock_;
};

// Opens the journal for the process in `folder`, or fails with why there is none. When that fails,
// says "no log: " and why on `errors` and returns a sink that drops everything.
bridge::LogSink StartJournal(os::Files& files, const Result<std::string>& folder,
                             const Clock& clock, std::FILE* errors);

}  // namespace brindlex::app
