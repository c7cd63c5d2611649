/*
 * Writes the program's log lines to app.log and hands out sinks that do so. StartJournal opens the
 * file through Journal::Open and wraps the result with SinkOf; each record then passes the level
 * and target filter in Write before it is stamped. Trouble with the log never stops the program: a
 * failed start gives a sink that drops records.
 */
#include "app/src/journal.h"

#include <chrono>

#include "base/time.h"

namespace brindlex::app {

std::string FormatJournalTime(WallTime time) {
  // Floor rounds towards the past, so 100 ms and 999 us is stamped as .1, never as a later
  // millisecond.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(millis));
  if (date.year() > std::chrono::year(9999) || date.year() < std::chrono::year(0)) return "";
  return FormatRfc3339(millis, Fraction::kShortest);
}

bool LogTargetFilter(std::string_view target) {
  // These are bare, case-sensitive prefixes: bridgework passes, Bridge does not.
  return target.starts_with("bridge") || target.starts_with("Brindlex");
}

Result<std::shared_ptr<Journal>> Journal::Open(os::Files& files, const std::string& folder,
                                               const Clock& clock) {
  RETURN_IF_ERROR(files.MakeFolders(folder));
  const std::string path = os::JoinPath(folder, "app.log");
  {
    // A size that cannot be read leaves the file to be appended to.
    Result<std::unique_ptr<os::File>> existing = files.Open(path, os::OpenMode::kRead);
    // A file that cannot be opened for reading, such as one not made yet, skips the size check.
    if (existing) {
      const Result<uint64_t> size = (*existing)->Size();
      (*existing)->Close().IgnoreError();
      // 524288 bytes are kept and 524289 are not. The append below makes the file anew after the
      // removal.
      if (size && *size > kJournalKeep) RETURN_IF_ERROR(files.Remove(path));
    }
  }
  ASSIGN_OR_RETURN(std::unique_ptr<os::File> file, files.Open(path, os::OpenMode::kAppend));
  return std::make_shared<Journal>(Key(), std::move(file), clock);
}

void Journal::Write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::kInfo || !LogTargetFilter(target)) return;
  std::string line = FormatJournalTime(clock_.WallNow());
  line += ' ';
  line += message;
  line += '\n';
  // The line is built before the lock and written in one call under it, so threads wait only for
  // the write.
  const std::lock_guard lock(mutex_);
  // A line that cannot be written is lost; the next one is tried again.
  file_->Write(AsBytes(line)).IgnoreError();
}

bridge::LogSink Journal::SinkOf(std::shared_ptr<Journal> journal) {
  return [journal = std::move(journal)](Level level, std::string_view target,
                                        std::string_view message) {
    journal->Write(level, target, message);
  };
}

bridge::LogSink StartJournal(os::Files& files, const Result<std::string>& folder,
                             const Clock& clock, std::FILE* errors) {
  Result<std::shared_ptr<Journal>> journal = Error("");
  if (folder) {
    journal = Journal::Open(files, *folder, clock);
  } else {
    journal = folder.error();
  }
  if (!journal) {
    std::fprintf(errors, "no log: %s\n", journal.error().text().c_str());
    return [](Level, std::string_view, std::string_view) {};
  }
  return Journal::SinkOf(*std::move(journal));
}

}  // namespace brindlex::app
