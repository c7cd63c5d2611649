/*
 * Assembles the service and runs it until its context ends. Run opens the store, reads the
 * configuration, opens the log and the crash file, makes the platform and the listener, and hands
 * them to the service; a cleanup declared right after a part is made releases it, so an early
 * return undoes just what exists so far, in reverse. The log callback, the service and the waker
 * thread refer to locals of Run, which makes the order of declaration part of its correctness.
 */
#include "desktop/service/cmd/brindlex-service/run.h"

#include <cstdio>

#include "base/cleanup.h"
#include "base/thread.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/ipc/endpoint.h"
#include "desktop/service/internal/logfile/file.h"
#include "desktop/service/internal/service/service.h"
#include "desktop/service/internal/store/store.h"

namespace brindlex::cmd {
namespace {

// Written by length, because a string_view need not end in a null, and flushed so that a line is
// out before a later crash.
void WriteToStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::unique_ptr<os::CrashReport>> CrashFile(os::Files& files, const std::string& path,
                                                   const OpenCrashReport& open) {
  // Stays false when the file is missing or its size cannot be read, so such a file is opened
  // without being emptied. Exactly 1048576 bytes is still within the cap; one byte more empties
  // it.
  bool full = false;
  if (Result<std::unique_ptr<os::File>> file = files.Open(path, os::OpenMode::kRead); file) {
    const Result<uint64_t> size = (*file)->Size();
    full = size && *size > kCrashFileCap;
  }
  return open(path, full);
}

Result<> Run(const Context& ctx, const Machine& machine, const std::string& config_path,
             bool foreground, Channel<std::monostate>* wake) {
  os::Files& files = *machine.files;
  const std::string data_dir = machine.data_dir;
  // Opened before there is a log file, so the store gets its logger only later, through SetLog.
  Result<std::unique_ptr<store::Store>> opened = store::Store::OpenWith(
      data_dir, {.files = &files, .protector = machine.protector, .clock = machine.clock});
  if (!opened) return opened.error().Wrap("data folder " + data_dir);
  const std::unique_ptr<store::Store> store = *std::move(opened);
  const Cleanup close_store([&store] { store->Close(); });

  ASSIGN_OR_RETURN(
      const config::Config config,
      config::Load(files, config_path, machine.build, machine.environment).Wrap("configuration"));

  const std::string logs = os::JoinPath(config.data_dir, "logs");
  logfile::File log_file(files, os::JoinPath(logs, "service.log"), kLogCap);
  RETURN_IF_ERROR(log_file.Open().Wrap("log"));
  // Back to standard error, for the store too: it outlives the file, and its retries may still
  // have something to say.
  const Cleanup close_log([&log_file, &store] {
    Logger::SetDefault(Logger());
    store->SetLog(Logger());
    log_file.Close().IgnoreError();
  });

  // The comparison is exact: "debug" gives kDebug, while "DEBUG" or an empty value gives kInfo.
  const Level lowest = config.log_level == "debug" ? Level::kDebug : Level::kInfo;
  const Logger log(
      [&log_file, foreground](std::string_view line) {
        // A line that cannot be written is dropped, so a full disk does not stop the service
        // through its log.
        log_file.Write(line).IgnoreError();
        if (foreground) WriteToStandardError(line);
      },
      lowest, *machine.clock);
  Logger::SetDefault(log);
  store->SetLog(log);
  // Load can succeed and still report a problem with the file. It is logged here because the log
  // did not exist when the file was read.
  if (config.problem)
    log.Warn("service: the configuration file was not used", "error", *config.problem);

  const std::string crash_path = os::JoinPath(logs, "crash.log");
  std::unique_ptr<os::CrashReport> crash_report;
  // Unlike the log, the crash file is optional: without it the service warns and carries on.
  if (Result<std::unique_ptr<os::CrashReport>> crash =
          CrashFile(files, crash_path, machine.open_crash_report);
      crash) {
    crash_report = *std::move(crash);
  } else {
    log.Warn("service: no crash file", "error", crash.error());
  }
  const Cleanup close_crash_file([&crash_report] { crash_report.reset(); });

  ASSIGN_OR_RETURN(const std::unique_ptr<platform::Platform> platform,
                   machine.make_platform(log).Wrap("platform"));
  const Cleanup close_platform([&platform] { platform->Close(); });

  // An empty socket setting means the default pipe name.
  ASSIGN_OR_RETURN(const std::unique_ptr<os::Listener> listener,
                   ipc::Listen(config.socket.empty() ? ipc::PipeName() : config.socket));

  std::vector<std::string> log_files = log_file.Paths();
  log_files.push_back(crash_path);
  service::Service service({
      .config = config,
      .store = store.get(),
      .platform = platform.get(),
      .log = log,
      .log_files = std::move(log_files),
      .http = machine.http_client(*platform),
      .make_controller = machine.make_controller,
      .clock = machine.clock,
      .files = &files,
  });
  log.Info("service: started", "version", service::kVersion, "os", service::kOs, "arch",
           service::kArch, "environment", config.environment, "tunnels", platform->Supported());

  {
    // Stopped before the platform closes.
    Event stopping;
    // Turns each signal on the wake channel into a call of service.Wake(), until stopping is set.
    // Without a channel an empty case takes its place.
    const Thread waker("service.wake", [&stopping, &service, wake] {
      std::optional<std::monostate> signal;
      while (!Select(stopping, wake ? wake->Receiving(signal) : SelectCase{}).Is(stopping)) {
        service.Wake();
      }
    });
    // Declared after the thread, so it runs first and ends the loop before the thread object is
    // destroyed, also when service.Run fails.
    const Cleanup stop_waker([&stopping] { stopping.Set(); });

    Result<> ran = service.Run(ctx, *listener);
    log.Info("service: stopped");
    return ran;
  }
}

}  // namespace brindlex::cmd
