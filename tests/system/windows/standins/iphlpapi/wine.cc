/*
 * Loads wineiphlpapi.dll from the system directory once and resolves eight of its procedures by
 * name into one table, which callers then share by reference.
 */
#include "tests/system/windows/standins/iphlpapi/wine.h"

#include <bit>

#include "base/error.h"

namespace brindlex::lab {
namespace {

// F is deduced from the field passed in, so the cast takes its type from the header's declaration;
// nothing checks that the name matches that field.
template <typename F>
void Find(HMODULE library, const char* name, F& procedure) {
  procedure = std::bit_cast<F>(GetProcAddress(library, name));
  CHECK(procedure != nullptr);
}

}  // namespace

const Wine& TheWine() {
  static const Wine wine = [] {
    // The library is never freed, which keeps the stored pointers valid.
    const HMODULE library =
        LoadLibraryExW(L"wineiphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    CHECK(library != nullptr);
    Wine found;
    Find(library, "GetIfEntry2", found.GetIfEntry2);
    Find(library, "GetUnicastIpAddressTable", found.GetUnicastIpAddressTable);
    Find(library, "GetAdaptersAddresses", found.GetAdaptersAddresses);
    Find(library, "GetIpForwardTable2", found.GetIpForwardTable2);
    Find(library, "ConvertInterfaceLuidToAlias", found.ConvertInterfaceLuidToAlias);
    Find(library, "ConvertInterfaceGuidToLuid", found.ConvertInterfaceGuidToLuid);
    Find(library, "CancelMibChangeNotify2", found.CancelMibChangeNotify2);
    Find(library, "FreeMibTable", found.FreeMibTable);
    return found;
  }();
  return wine;
}

}  // namespace brindlex::lab
