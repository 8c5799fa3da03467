// A stand-in for Windows' bcryptprimitives.dll, for running Go programs
// (the Xray core) under Debian 12's Wine 8.0, which has no such library.
// Since Go 1.22 the Windows runtime takes its random bytes from
// ProcessPrng in bcryptprimitives.dll and stops at start without it
// ("fatal error: bcryptprimitives.dll not found"). Copied into a Wine
// prefix's system32, this one hands out bytes from Wine's own
// BCryptGenRandom. For tests only: Windows 10 and later have the real
// library, and nothing of ours ships this one.
//
//   x86_64-w64-mingw32-gcc -O2 -shared -static-libgcc -o bcryptprimitives.dll bcryptprimitives.c -lbcrypt
#include <windows.h>
#include <bcrypt.h>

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
