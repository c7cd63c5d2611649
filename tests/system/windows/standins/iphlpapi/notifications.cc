// Change notices of routes and addresses, which Wine 8 accepts and never gives. A watch reads
// Wine's tables every tenth of a second on a thread of its own and calls back with each row that
// came or went since the last reading, as the system calls back on its own threads.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/windows/standins/iphlpapi/wine.h"

namespace {

using brindlex::lab::TheWine;

constexpr auto kInterval = std::chrono::milliseconds(100);

// A row as bytes, less what changes without the row changing (a route's age, an address's
// lifetimes), so that rows compare.
template <typename Row>
std::string Identity(Row row) {
  if constexpr (std::is_same_v<Row, MIB_IPFORWARD_ROW2>) {
    row.Age = 0;
    row.ValidLifetime = row.PreferredLifetime = 0;
  } else {
    row.ValidLifetime = row.PreferredLifetime = 0;
    row.CreationTimeStamp = {};
  }
  return {reinterpret_cast<const char*>(&row), sizeof(row)};
}

class Watch {
 public:
  using RouteCallback = PIPFORWARD_CHANGE_CALLBACK;
  using AddressCallback = PUNICAST_IPADDRESS_CHANGE_CALLBACK;

  Watch(ADDRESS_FAMILY family, RouteCallback routes, AddressCallback addresses, void* context,
        bool initial)
      : family_(family), routes_(routes), addresses_(addresses), context_(context) {
    Read(route_rows_, address_rows_);
    thread_ = std::jthread([this, initial](const std::stop_token& stop) { Run(stop, initial); });
  }

  // Ending the thread waits for a callback that is running; none comes after.
  ~Watch() = default;

 private:
  void Read(std::vector<MIB_IPFORWARD_ROW2>& routes,
            std::vector<MIB_UNICASTIPADDRESS_ROW>& addresses) const {
    if (routes_ != nullptr) {
      MIB_IPFORWARD_TABLE2* table = nullptr;
      if (TheWine().GetIpForwardTable2(family_, &table) == NO_ERROR) {
        routes.assign(table->Table, table->Table + table->NumEntries);
        TheWine().FreeMibTable(table);
      }
    }
    if (addresses_ != nullptr) {
      MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
      if (TheWine().GetUnicastIpAddressTable(family_, &table) == NO_ERROR) {
        addresses.assign(table->Table, table->Table + table->NumEntries);
        TheWine().FreeMibTable(table);
      }
    }
  }

  // Calls back for each row of `before` that `after` lacks, as deleted, and for each row of
  // `after` that `before` lacks, as added.
  template <typename Row, typename Callback>
  void Tell(const std::vector<Row>& before, const std::vector<Row>& after, Callback callback) {
    std::set<std::string> was;
    std::set<std::string> is;
    for (const Row& row : before) was.insert(Identity(row));
    for (const Row& row : after) is.insert(Identity(row));
    for (Row row : before) {
      if (!is.contains(Identity(row))) callback(context_, &row, MibDeleteInstance);
    }
    for (Row row : after) {
      if (!was.contains(Identity(row))) callback(context_, &row, MibAddInstance);
    }
  }

  void Run(const std::stop_token& stop, bool initial) {
    if (initial) {
      if (routes_ != nullptr) routes_(context_, nullptr, MibInitialNotification);
      if (addresses_ != nullptr) addresses_(context_, nullptr, MibInitialNotification);
    }
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, stop, kInterval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      std::vector<MIB_IPFORWARD_ROW2> routes;
      std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
      Read(routes, addresses);
      if (routes_ != nullptr) Tell(route_rows_, routes, routes_);
      if (addresses_ != nullptr) Tell(address_rows_, addresses, addresses_);
      route_rows_ = std::move(routes);
      address_rows_ = std::move(addresses);
    }
  }

  const ADDRESS_FAMILY family_;
  const RouteCallback routes_;
  const AddressCallback addresses_;
  void* const context_;
  // What the last reading found; the thread's alone once it runs.
  std::vector<MIB_IPFORWARD_ROW2> route_rows_;
  std::vector<MIB_UNICASTIPADDRESS_ROW> address_rows_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::jthread thread_;  // last, so that it ends before the rest goes
};

// The watches handed out, so that another handle goes to Wine.
struct Watches {
  std::mutex mutex;
  std::set<Watch*> open;
};

Watches& TheWatches() {
  static Watches watches;
  return watches;
}

DWORD Hand(std::unique_ptr<Watch> watch, HANDLE* handle) {
  Watches& watches = TheWatches();
  const std::scoped_lock lock(watches.mutex);
  watches.open.insert(watch.get());
  *handle = watch.release();
  return NO_ERROR;
}

bool Family(ADDRESS_FAMILY family) {
  return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

}  // namespace

extern "C" {

DWORD WINAPI LabNotifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback,
                                   void* context, BOOLEAN initial, HANDLE* handle) {
  if (!Family(family) || callback == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  return Hand(std::make_unique<Watch>(family, callback, nullptr, context, initial != FALSE),
              handle);
}

DWORD WINAPI LabNotifyUnicastIpAddressChange(ADDRESS_FAMILY family,
                                             PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                             void* context, BOOLEAN initial, HANDLE* handle) {
  if (!Family(family) || callback == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  return Hand(std::make_unique<Watch>(family, nullptr, callback, context, initial != FALSE),
              handle);
}

DWORD WINAPI LabCancelMibChangeNotify2(HANDLE handle) {
  std::unique_ptr<Watch> watch;
  {
    Watches& watches = TheWatches();
    const std::scoped_lock lock(watches.mutex);
    const auto found = watches.open.find(static_cast<Watch*>(handle));
    if (found == watches.open.end()) return TheWine().CancelMibChangeNotify2(handle);
    watch.reset(*found);
    watches.open.erase(found);
  }
  return NO_ERROR;
}

}  // extern "C"
