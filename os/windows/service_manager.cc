#include "os/service_manager.h"

#include <mutex>

#include "base/text.h"
#include "os/errors.h"
#include "os/processes.h"
#include "os/windows/win32.h"

// Needs windows.h before it.
#include <tlhelp32.h>

namespace brindlex::os {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Of a SERVICE_STATUS, or of a SERVICE_STATUS_PROCESS, which has the same fields and more.
template <typename SystemStatus>
ServiceStatus FromSystem(const SystemStatus& status, uint32_t process_id) {
  return {.state = static_cast<ServiceState>(status.dwCurrentState),
          .accepts = status.dwControlsAccepted,
          .check_point = status.dwCheckPoint,
          .wait_hint_ms = status.dwWaitHint,
          .process_id = process_id,
          .exit_code = status.dwWin32ExitCode,
          .service_exit_code = status.dwServiceSpecificExitCode};
}

SERVICE_STATUS ToSystem(const ServiceStatus& status) {
  return {.dwServiceType = SERVICE_WIN32_OWN_PROCESS,
          .dwCurrentState = static_cast<DWORD>(status.state),
          .dwControlsAccepted = status.accepts,
          .dwWin32ExitCode = status.exit_code,
          .dwServiceSpecificExitCode = status.service_exit_code,
          .dwCheckPoint = status.check_point,
          .dwWaitHint = status.wait_hint_ms};
}

// A list of texts, each ended by a zero, and the whole by another.
std::wstring MultiString(const std::vector<std::string>& texts) {
  std::wstring joined;
  for (const std::string& text : texts) joined += Wide(text) + L'\0';
  return joined + L'\0';
}

std::vector<std::string> SplitMultiString(const wchar_t* texts) {
  std::vector<std::string> split;
  for (; texts && *texts; texts += wcslen(texts) + 1) split.push_back(Narrow(texts));
  return split;
}

class WindowsService final : public Service {
 public:
  explicit WindowsService(ServiceHandle service) : service_(std::move(service)) {}

  Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      return LastError();
    }
    return FromSystem(status, status.dwProcessId);
  }

  Result<ServiceStatus> Control(ServiceControl control) override {
    SERVICE_STATUS status{};
    if (!ControlService(service_.get(), control, &status)) return LastError();
    return FromSystem(status, 0);
  }

  Result<> Start() override {
    if (!StartServiceW(service_.get(), 0, nullptr)) return LastError();
    return {};
  }

  Result<> Delete() override {
    if (!DeleteService(service_.get())) return LastError();
    return {};
  }

  Result<ServiceConfig> Config() override {
    DWORD needed = 0;
    QueryServiceConfigW(service_.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError();
    std::vector<std::byte> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service_.get(), config, needed, &needed)) return LastError();
    return ServiceConfig{
        .display_name = config->lpDisplayName ? Narrow(config->lpDisplayName) : "",
        .program = config->lpBinaryPathName ? Narrow(config->lpBinaryPathName) : "",
        .start_type = static_cast<StartType>(config->dwStartType),
        .error_control = config->dwErrorControl,
        .dependencies = SplitMultiString(config->lpDependencies)};
  }

  Result<> SetStartType(StartType start_type) override {
    if (!ChangeServiceConfigW(service_.get(), SERVICE_NO_CHANGE, static_cast<DWORD>(start_type),
                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr)) {
      return LastError();
    }
    return {};
  }

  Result<> SetOwnSid() override {
    SERVICE_SID_INFO info{.dwServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED};
    return Configure(SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }

  Result<> SetRecovery(const Recovery& recovery) override {
    std::vector<SC_ACTION> actions;
    for (const Duration delay : recovery.restarts) {
      actions.push_back({.Type = SC_ACTION_RESTART, .Delay = static_cast<DWORD>(Millis(delay))});
    }
    SERVICE_FAILURE_ACTIONSW failure{.dwResetPeriod = static_cast<DWORD>(recovery.reset / 1s),
                                     .lpRebootMsg = nullptr,
                                     .lpCommand = nullptr,
                                     .cActions = static_cast<DWORD>(actions.size()),
                                     .lpsaActions = actions.data()};
    return Configure(SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  }

  Result<> SetRecoveryOnErrorExit() override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{.fFailureActionsOnNonCrashFailures = TRUE};
    return Configure(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  }

  Result<> SetDescription(const std::string& description) {
    std::wstring text = Wide(description);
    SERVICE_DESCRIPTIONW info{.lpDescription = text.data()};
    return Configure(SERVICE_CONFIG_DESCRIPTION, &info);
  }

 private:
  Result<> Configure(DWORD level, void* info) {
    if (!ChangeServiceConfig2W(service_.get(), level, info)) return LastError();
    return {};
  }

  ServiceHandle service_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(ServiceHandle manager) : manager_(std::move(manager)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    ServiceHandle service(OpenServiceW(manager_.get(), Wide(name).c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastError();
    return std::make_unique<WindowsService>(std::move(service));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const std::wstring dependencies = MultiString(config.dependencies);
    ServiceHandle handle(CreateServiceW(
        manager_.get(), Wide(config.name).c_str(), Wide(config.display_name).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(config.start_type),
        config.error_control, Wide(config.program).c_str(), nullptr, nullptr, dependencies.c_str(),
        nullptr, nullptr));
    if (!handle) return LastError();
    auto service = std::make_unique<WindowsService>(std::move(handle));
    if (!config.description.empty()) {
      if (Result<> described = service->SetDescription(config.description); !described) {
        service->Delete().IgnoreError();
        return described.error();
      }
    }
    return service;
  }

 private:
  ServiceHandle manager_;
};

// What the dispatcher's callbacks share with RunService, which serves one service per process.
struct Dispatch {
  std::mutex mutex;
  std::string name;
  ServiceBody* body = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  ServiceStatus current;
  Channel<ControlRequest>* requests = nullptr;
};

Dispatch& TheDispatch() {
  static Dispatch dispatch;
  return dispatch;
}

void Report(const ServiceStatus& status) {
  Dispatch& dispatch = TheDispatch();
  const std::lock_guard lock(dispatch.mutex);
  dispatch.current = status;
  SERVICE_STATUS system = ToSystem(status);
  SetServiceStatus(dispatch.status_handle, &system);
}

DWORD WINAPI OnControl(DWORD control, DWORD event_type, void* /*data*/, void* /*context*/) {
  Dispatch& dispatch = TheDispatch();
  const std::lock_guard lock(dispatch.mutex);
  if (!dispatch.requests) return ERROR_CALL_NOT_IMPLEMENTED;
  // The body may be busy; a request that finds no room is dropped, as the system would time out.
  dispatch.requests->TrySend({.control = static_cast<ServiceControl>(control),
                              .event_type = event_type,
                              .current = dispatch.current});
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  Dispatch& dispatch = TheDispatch();
  Channel<ControlRequest> requests(16);
  {
    const std::lock_guard lock(dispatch.mutex);
    dispatch.status_handle =
        RegisterServiceCtrlHandlerExW(Wide(dispatch.name).c_str(), OnControl, nullptr);
    if (!dispatch.status_handle) return;
    dispatch.requests = &requests;
  }
  const ServiceExit exit = dispatch.body->Execute(requests, Report);
  {
    const std::lock_guard lock(dispatch.mutex);
    dispatch.requests = nullptr;
  }
  Report({.state = ServiceState::kStopped,
          .exit_code = exit.service_specific ? kErrorServiceSpecific : exit.code,
          .service_exit_code = exit.service_specific ? exit.code : 0});
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastError();
  return std::make_unique<WindowsServiceManager>(std::move(manager));
}

// The manager starts every service program itself, as services.exe.
Result<bool> StartedByServiceManager() {
  const Handle snapshot = AdoptHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return LastError();
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  std::vector<PROCESSENTRY32W> entries;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back(entry);
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  for (const PROCESSENTRY32W& process : entries) {
    if (process.th32ProcessID == parent)
      return SameImage(Narrow(process.szExeFile), "services.exe");
  }
  return false;
}

Result<> RunService(const std::string& name, ServiceBody& body) {
  Dispatch& dispatch = TheDispatch();
  {
    const std::lock_guard lock(dispatch.mutex);
    dispatch.name = name;
    dispatch.body = &body;
  }
  std::wstring wide = Wide(name);
  const SERVICE_TABLE_ENTRYW table[] = {{wide.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return LastError();
  return {};
}

}  // namespace brindlex::os
