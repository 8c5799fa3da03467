// The process's environment, its command line and the folders it keeps
// data in.
#pragma once

#include <string>
#include <vector>

namespace nerio::platform {

// Prepares the process for the rest of this layer; called first in main.
// Windows: sockets (WSAStartup), no error dialogs.
void initProcess();
// For the roles that print (the service commands, the self-test): their
// output goes to the console they were started from, as UTF-8. Windows
// attaches the parent's console when the output is not redirected and
// switches its code page to UTF-8 until the process exits, then gives the
// console its own back. Only these roles attach: a process attached to a
// console dies when the console closes or on Ctrl+C there.
void useConsoleForOutput();
// For the roles that run the engine: no console ends them. POSIX ignores
// the hang-up of the terminal it was started from; Windows lets go of any
// console the process was handed.
void outliveConsole();
// Hands memory the allocator holds free back to the system. Called after
// the engine's big passing allocations (writing the record of a thousand
// servers, a tick's probes), so the memory the engine keeps is what it
// uses, not its busiest moment.
void releaseFreeMemory();
// The program's arguments without the program name, in UTF-8. Windows reads
// them from GetCommandLineW (argv holds them in the ANSI code page).
std::vector<std::string> programArgs(int argc, char** argv);
// Value of an environment variable, "" when unset.
std::string env(const char* name);
// Sets an environment variable of this process; "" removes it.
void setEnv(const std::string& name, const std::string& value);
// The folder for temporary files of this user.
std::string tempDir();
// Full path of the running executable; "" when it cannot be determined.
std::string selfExePath();
// Base folder under which the per-user "Nerio" folder lives: LOCALAPPDATA
// when set; else Windows uses the temporary folder and POSIX the XDG data
// home (never a folder in a shared /tmp).
std::string userDataBase();
// Base folder of the service's "Nerio" folder (ProgramData); "" when unset.
std::string serviceDataBase();
// File name of the proxy core: "xray.exe" on Windows, "xray" elsewhere.
const char* coreFileName();

}  // namespace nerio::platform
