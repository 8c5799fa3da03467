#!/usr/bin/env bash
# Reads `objdump -p` of a Windows executable on standard input and fails
# unless every DLL it imports is one that Windows itself ships: a MinGW
# runtime DLL (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) would be
# missing on the user's computer.
set -euo pipefail
system='^(kernel32|user32|advapi32|shell32|ws2_32|iphlpapi|wininet|crypt32|bcrypt|dbghelp|msvcrt|ole32|secur32|userenv|wtsapi32|ntdll)\.dll$'
dlls="$(awk '/DLL Name:/ {print tolower($3)}')"
[ -n "$dlls" ] || { echo "no imports found" >&2; exit 1; }
bad="$(echo "$dlls" | grep -Ev "$system" || true)"
if [ -n "$bad" ]; then
  echo "imports DLLs that Windows does not ship:" $bad >&2
  exit 1
fi
echo "imports only system DLLs:" $dlls
