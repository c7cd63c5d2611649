#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/service_manager.h"

namespace brindlex::os {

// A service manager in memory. A started service runs at once and a stopped one stops at once;
// a deleted one is only marked until its last handle closes, as on Windows. Safe on any thread.
class FakeServiceManager {
 public:
  struct Entry {
    ServiceConfig config;
    ServiceStatus status;
    Recovery recovery;
    bool own_sid = false;
    bool recovery_on_error_exit = false;
    bool marked_for_delete = false;
    int handles = 0;
    int starts = 0;
    int stops = 0;
  };

  // Asked before each operation of a service ("open", "create", "query", "control", "start",
  // "delete", "config", "set start type", "set own sid", "set recovery", "set recovery flag") and
  // before connecting ("connect"); an error takes the operation's place.
  using Fault = std::function<Result<>(std::string_view operation)>;

  void SetFault(Fault fault);

  // Direct access, which meets no fault.
  void Put(Entry entry);
  std::optional<Entry> Find(const std::string& name) const;

  // What ServiceManager::Connect would give.
  Result<std::unique_ptr<ServiceManager>> Connect();

 private:
  class Manager;
  class Handle;

  Result<> Attempt(std::string_view operation) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  Fault fault_;
  uint32_t next_process_id_ = 100;
};

}  // namespace brindlex::os
