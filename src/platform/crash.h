// Stacks and fatal faults.
#pragma once

#include <string>

namespace nerio::platform {

// The calling thread's stack as text. It allocates: not for a fault
// handler.
std::string stackTrace();

// What a fatal fault (a segmentation fault, abort, an unhandled structured
// exception …) leaves behind before the process dies.
struct FaultRecord {
  // Written afresh: the fault's description, a line break, the stack.
  std::string crashFile;
  // Gets one line: the local time as the journal writes it ("MM-DD
  // hh:mm:ss"), a space, `journalPrefix`, the description.
  std::string journalFile;
  std::string journalPrefix;
};

// Arms the capture of fatal faults for the rest of the process's life; a
// later call replaces the record. Everything the handler needs is made
// ready here: the fault may have happened inside the allocator, holding
// its lock, so the handler itself allocates nothing and takes no lock.
void onFatalFault(const FaultRecord& record);

}  // namespace nerio::platform
