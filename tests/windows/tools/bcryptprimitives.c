// A stand-in for Windows' bcryptprimitives.dll, for running Go programs
// (the Xray core) under Debian 12's Wine 8.0, which has no such library.
// Built into a Wine prefix's system32 by tests/windows/wine-prefix.sh. For
// tests only: Windows 10 and later have the real library, and nothing of
// ours ships this one. It mends two gaps of that Wine for Go programs:
//
// 1. Since Go 1.22 the Windows runtime takes its random bytes from
//    ProcessPrng in bcryptprimitives.dll and stops at start without it
//    ("fatal error: bcryptprimitives.dll not found"). This one hands out
//    bytes from Wine's own BCryptGenRandom.
//
// 2. Since Go 1.24 every UDP socket is set up with two WSAIoctl calls
//    that switch off the reporting of ICMP errors, SIO_UDP_CONNRESET and
//    SIO_UDP_NETRESET; the second is unknown to Wine 8.0, which answers
//    WSAEOPNOTSUPP, so the socket is given up ("listen udp …: wsaioctl:
//    winapi error #10045") and a core with a UDP inbound does not start.
//    The Go runtime loads this library first thing, before any package
//    asks ws2_32 for WSAIoctl, and it asks through the GetProcAddress slot
//    of the program's import table; pointing that slot here hands out a
//    WSAIoctl that answers those two switches with success when Wine
//    cannot. Every other call goes to Wine's own functions unchanged.
//
//   x86_64-w64-mingw32-gcc -O2 -shared -static-libgcc -o bcryptprimitives.dll bcryptprimitives.c -lbcrypt -lws2_32
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <mswsock.h>
#include <string.h>

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  // BCryptGenRandom counts in ULONG; a larger request is served in parts.
  while (size > 0) {
    ULONG n = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += n;
    size -= n;
  }
  return TRUE;
}

typedef int(WSAAPI* WsaIoctlFn)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE);
typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);

static GetProcAddressFn realGetProcAddress;
static WsaIoctlFn realWsaIoctl;

static int WSAAPI wsaIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD got,
                           LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
  int r = realWsaIoctl(s, code, in, inSize, out, outSize, got, overlapped, done);
  if (r != 0 && WSAGetLastError() == WSAEOPNOTSUPP && (code == SIO_UDP_CONNRESET || code == SIO_UDP_NETRESET)) {
    // Only switches reporting off; Linux sockets under Wine do not report
    // those errors on unconnected UDP sockets in the first place.
    if (got) *got = 0;
    WSASetLastError(0);
    return 0;
  }
  return r;
}

static FARPROC WINAPI getProcAddress(HMODULE module, LPCSTR name) {
  FARPROC found = realGetProcAddress(module, name);
  // A name, not an ordinal (those are below 0x10000).
  if (found && (ULONG_PTR)name > 0xffff && strcmp(name, "WSAIoctl") == 0 &&
      module == GetModuleHandleA("ws2_32.dll")) {
    realWsaIoctl = (WsaIoctlFn)(void*)found;
    return (FARPROC)(void*)wsaIoctl;
  }
  return found;
}

// Points every slot of the program's import table that holds
// GetProcAddress at getProcAddress.
static void redirectGetProcAddress(void) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (!kernel32) return;
  realGetProcAddress = (GetProcAddressFn)(void*)GetProcAddress(kernel32, "GetProcAddress");
  BYTE* base = (BYTE*)GetModuleHandleW(NULL);
  IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
  if (!realGetProcAddress || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress); d->Name != 0; ++d) {
    for (IMAGE_THUNK_DATA* slot = (IMAGE_THUNK_DATA*)(base + d->FirstThunk); slot->u1.Function != 0; ++slot) {
      if (slot->u1.Function != (ULONG_PTR)realGetProcAddress) continue;
      DWORD was;
      if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was)) continue;
      slot->u1.Function = (ULONG_PTR)getProcAddress;
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) redirectGetProcAddress();
  return TRUE;
}
