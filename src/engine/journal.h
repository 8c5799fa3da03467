// The journal, crash capture and the alive mark.
//
// The journal lock is the innermost lock of the process: jlog may be
// called with the engine mutex or the queue lock held, and nothing else is
// taken while the journal lock is held.
#pragma once

#include <functional>
#include <string>

#include "base/format.h"

namespace nerio::engine {

// Opens "journal.txt" in `dir` for appending (moving an oversized one to
// "journal.txt.old" first) and remembers `dir`. Until then, and when the
// file cannot be opened, jlog writes nothing.
void journalInit(const std::string& dir);
// Closes the journal (tests and orderly shutdown).
void journalClose();
// The folder given to journalInit ("" before).
std::string journalDir();

// Appends one line: local time "MM-DD HH:MM:SS", a space, the message.
void jlogLine(const std::string& message);
template <class... A>
void jlog(std::string_view fmt, const A&... args) {
  jlogLine(base::format(fmt, args...));
}

// Runs `task` as a background task. Whatever escapes it is caught: the
// first line of "ПАНИКА в <name>: <value>" goes to the journal and the
// whole text with the stack to "crash.txt"; the process goes on.
void guard(const std::string& name, std::function<void()> task);
// The same, on the calling thread (returns when the task ends). Used by the
// engine's own thread and by tests.
void guardHere(const std::string& name, const std::function<void()>& task);

// Appends one line from a fatal-fault handler: gives up after a short
// wait when the journal lock is held (by the thread that faulted, perhaps)
// rather than hang the dying process.
void jlogLineDying(const std::string& message);

// Writes "crash.txt" in the journal's folder under the journal lock.
void writeCrashFile(const std::string& text);

// Writes (on) or removes (off) the alive mark "alive" in `dir`.
void aliveMark(const std::string& dir, bool on);

// The last `lines` lines of a journal file, at most its last 6,000 bytes.
std::string journalTailFile(const std::string& path, int lines);

// Local time as the journal writes it, and in RFC 3339 form.
std::string journalStamp(int64_t unixSeconds);
std::string rfc3339Local(int64_t unixSeconds);

}  // namespace nerio::engine
