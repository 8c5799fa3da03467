// The core process's helpers that need no engine object.
#pragma once

#include <string>

namespace nerio::engine {

// The reason, in Russian, why a core did not start, from its output.
std::string причинаОтказа(const std::string& output);

// Whether a failed core's output says that it refused the document itself
// (its configuration reader, or the building of what the document
// describes, failed), rather than a taken port or a missing data file.
bool coreRefusedDocument(const std::string& output);

// What went wrong, from a core's output: the last link of the error chain
// on its last line, trimmed, at most 200 bytes ("…" after a cut).
std::string coreErrorCause(const std::string& output);

}  // namespace nerio::engine
