// The adapter's address, routes and DNS server on Windows, through the IP
// Helper functions, as the network settings would set them.
#include "platform/adapter.h"

#include <climits>
#include <thread>

#include "platform/process.h"
#include "platform/windows/wide.h"
// After windows.h.
#include <iphlpapi.h>
#include <netioapi.h>

namespace nerio::platform {

namespace {

// SetInterfaceDnsSettings' record (Windows 10 2004 and later), as Microsoft
// documents it; the toolchain's headers do not carry it. Its fields keep
// the documented names, so that the record reads against the documentation.
// NOLINTBEGIN(readability-identifier-naming)
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
// NOLINTEND(readability-identifier-naming)
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

bool parseV4(const std::string& text, IN_ADDR& out) {
  return InetPtonA(AF_INET, text.c_str(), &out) == 1;
}

bool doneOrThere(DWORD rc) { return rc == NO_ERROR || rc == ERROR_OBJECT_ALREADY_EXISTS; }

base::Error addRoute(const NET_LUID& luid, const char* prefix) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = luid;
  row.DestinationPrefix.Prefix.si_family = AF_INET;
  parseV4(prefix, row.DestinationPrefix.Prefix.Ipv4.sin_addr);
  row.DestinationPrefix.PrefixLength = 1;
  // An on-link route: the next hop is the unspecified address.
  row.NextHop.si_family = AF_INET;
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  DWORD rc = CreateIpForwardEntry2(&row);
  if (!doneOrThere(rc)) return win::codeError(std::string("маршрут ") + prefix + "/1", rc);
  return {};
}

base::Error setDnsServer(const NET_LUID& luid, const AdapterSetup& setup) {
  GUID guid{};
  if (DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR)
    return win::codeError("GUID адаптера", rc);
  HMODULE iphlp = GetModuleHandleW(L"iphlpapi.dll");
  FARPROC proc = iphlp ? GetProcAddress(iphlp, "SetInterfaceDnsSettings") : nullptr;
  if (proc) {
    auto set = reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void*>(proc));
    std::wstring server = win::widen(setup.dnsServer);
    DnsInterfaceSettings s{};
    s.Version = kDnsSettingsVersion1;
    s.Flags = kDnsSettingNameServer;
    s.NameServer = server.data();
    if (DWORD rc = set(guid, &s); rc != NO_ERROR) return win::codeError("DNS адаптера", rc);
    return {};
  }
  // Older systems: the same setting through the network shell.
  ToolResult r = runTool("netsh", {"interface", "ipv4", "set", "dnsservers", "name=" + setup.name, "source=static",
                                   "address=" + setup.dnsServer, "register=none", "validate=no"});
  if (r.err) return base::Error::make("netsh: " + r.err.str() + ": " + r.output);
  return {};
}

}  // namespace

base::Error setUpAdapter(const AdapterSetup& setup) {
  std::wstring alias = win::widen(setup.name);
  NET_LUID luid{};
  auto deadline = std::chrono::steady_clock::now() + setup.appearWithin;
  while (ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR) {
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Error::make("интерфейс " + setup.name + " не появился");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  MIB_UNICASTIPADDRESS_ROW addr;
  InitializeUnicastIpAddressEntry(&addr);
  addr.InterfaceLuid = luid;
  addr.Address.si_family = AF_INET;
  if (!parseV4(setup.address, addr.Address.Ipv4.sin_addr))
    return base::Error::make("неверный адрес адаптера " + setup.address);
  addr.OnLinkPrefixLength = static_cast<UINT8>(setup.prefixLength);
  // Our own address on a link of our own: no duplicate detection to wait for.
  addr.DadState = IpDadStatePreferred;
  if (DWORD rc = CreateUnicastIpAddressEntry(&addr); !doneOrThere(rc)) return win::codeError("адрес адаптера", rc);

  // The lowest interface metric puts the adapter first wherever Windows
  // orders interfaces, its DNS server among them.
  MIB_IPINTERFACE_ROW itf;
  InitializeIpInterfaceEntry(&itf);
  itf.Family = AF_INET;
  itf.InterfaceLuid = luid;
  if (DWORD rc = GetIpInterfaceEntry(&itf); rc != NO_ERROR) return win::codeError("интерфейс адаптера", rc);
  itf.UseAutomaticMetric = FALSE;
  itf.Metric = 1;
  itf.SitePrefixLength = 0;  // must be 0 for IPv4
  if (DWORD rc = SetIpInterfaceEntry(&itf); rc != NO_ERROR) return win::codeError("метрика адаптера", rc);

  // Two halves, each more specific than the default route, which stays.
  for (const char* half : {"0.0.0.0", "128.0.0.0"})
    if (base::Error e = addRoute(luid, half)) return e;

  if (!setup.dnsServer.empty())
    if (base::Error e = setDnsServer(luid, setup)) return e;
  return {};
}

base::Result<std::string> defaultRouteInterface(const std::string& except) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (DWORD rc = GetIpForwardTable2(AF_INET, &table); rc != NO_ERROR)
    return {"", win::codeError("таблица маршрутов", rc)};
  std::string best;
  unsigned long long bestMetric = ULLONG_MAX;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    // A route's effective metric is its own plus its interface's.
    MIB_IPINTERFACE_ROW itf;
    InitializeIpInterfaceEntry(&itf);
    itf.Family = AF_INET;
    itf.InterfaceLuid = row.InterfaceLuid;
    if (GetIpInterfaceEntry(&itf) != NO_ERROR || !itf.Connected) continue;
    WCHAR alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    NET_LUID luid = row.InterfaceLuid;
    if (ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) continue;
    std::string name = win::narrow(alias);
    unsigned long long metric = static_cast<unsigned long long>(row.Metric) + itf.Metric;
    if (name == except || metric >= bestMetric) continue;
    best = name;
    bestMetric = metric;
  }
  FreeMibTable(table);
  if (best.empty()) return {"", base::Error::make("нет интерфейса с маршрутом по умолчанию")};
  return {best, {}};
}

}  // namespace nerio::platform
