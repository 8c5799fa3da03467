// Stacks and fatal faults.
#pragma once

#include <functional>
#include <string>

namespace nerio::platform {

// The calling thread's stack as text.
std::string stackTrace();
// The stack at the point where the exception being handled on this thread
// was thrown, when the platform records it; else "".
std::string thrownStack();
// Calls `handler` with a short description when the process receives a
// fatal fault (segmentation fault, abort, an unhandled structured exception
// …) and the stack where it happened, then lets the process die.
void onFatalFault(std::function<void(const std::string& what, const std::string& stack)> handler);

}  // namespace nerio::platform
