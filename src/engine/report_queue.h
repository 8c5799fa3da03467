// The queue of diagnostic reports: "diag-queue.jsonl" in the journal's
// folder, one compact JSON report per line, oldest first. Every operation
// holds the queue lock, so an append is never lost to a concurrent drop.
// The queue lock is never taken with the engine mutex held.
#pragma once

#include <optional>
#include <string>

#include "base/signal.h"

namespace nerio::engine {

inline constexpr int kQueueMaxLines = 60;  // more than this: a new report is dropped

std::string queuePath();
// Appends the line and a line feed; failures drop the line silently.
void queueAppend(const std::string& line);
// The oldest report (without its line feed), none when the queue is empty.
std::optional<std::string> queueTake();
// Removes the oldest report.
void queueDrop();
// The number of line feeds in the file.
int queueLen();
// Appends when the queue holds at most kQueueMaxLines lines; false when
// the report was dropped.
bool queueAppendIfRoom(const std::string& line);

// Wakes the sender at once after an append; a full mailbox does not wait.
base::Mailbox<bool>& reportWake();

}  // namespace nerio::engine
