// Network interfaces on Windows, named by their friendly names ("Ethernet",
// "Wi-Fi", "Nerio"), as the user and the core's adapter see them.
#include "platform/net.h"

#include <cstring>
#include <vector>

#include "platform/windows/wide.h"
// After windows.h.
#include <iphlpapi.h>

namespace nerio::platform {

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface it;
    it.name = win::narrow(a->FriendlyName ? a->FriendlyName : L"");
    it.up = a->OperStatus == IfOperStatusUp;
    it.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      IPv4Net n{};
      std::memcpy(n.ip, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      unsigned bits = u->OnLinkPrefixLength > 32 ? 32 : u->OnLinkPrefixLength;
      uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
      for (int i = 0; i < 4; ++i) n.mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
      it.v4.push_back(n);
    }
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace nerio::platform
