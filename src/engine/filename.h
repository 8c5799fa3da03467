// The names of the files the engine keeps in its data folder, in one place:
// the launcher, the journal, the report sender and the service's access
// rules must agree on them, and users and support read them by name.
#pragma once

#include <string>

#include "base/format.h"
#include "platform/files.h"

namespace nerio::engine::filename {

// The data folder itself, under the user's local data folder or the
// service's (ProgramData).
inline constexpr const char* kDataFolder = "Nerio";

// The loopback port of the running engine's page, written once it is bound:
// how a launcher finds the engine.
inline constexpr const char* kPort = "port";
// A request to the engine of this folder to end (written by a launcher).
inline constexpr const char* kQuit = "quit";
// The persisted record: account, session, channel list, server memories.
inline constexpr const char* kState = "state.json";
// The journal of this run; the previous run's, moved aside at start; the
// part cut off when it grew too large.
inline constexpr const char* kJournal = "journal.txt";
inline constexpr const char* kJournalPrev = "journal.txt.prev";
inline constexpr const char* kJournalOld = "journal.txt.old";
// The last fatal fault (value and stack), read at the next start.
inline constexpr const char* kCrash = "crash.txt";
// The mark of a running engine, removed at a clean end.
inline constexpr const char* kAlive = "alive";
// Diagnostic reports not yet delivered, one JSON object per line.
inline constexpr const char* kReportQueue = "diag-queue.jsonl";
// The core's configuration document.
inline constexpr const char* kCoreConfig = "config.json";
// The folder of the trial cores of the return from reserve.
inline constexpr const char* kTrialFolder = "probe";
// The core's data files, beside the core.
inline constexpr const char* kGeoIP = "geoip.dat";
inline constexpr const char* kGeoSite = "geosite.dat";

inline std::string in(const std::string& dir, const char* name) { return platform::joinPath(dir, name); }
inline std::string portPath(const std::string& dir) { return in(dir, kPort); }
inline std::string quitPath(const std::string& dir) { return in(dir, kQuit); }
inline std::string statePath(const std::string& dir) { return in(dir, kState); }
inline std::string journalPath(const std::string& dir) { return in(dir, kJournal); }
inline std::string journalPrevPath(const std::string& dir) { return in(dir, kJournalPrev); }
inline std::string journalOldPath(const std::string& dir) { return in(dir, kJournalOld); }
inline std::string crashPath(const std::string& dir) { return in(dir, kCrash); }
inline std::string alivePath(const std::string& dir) { return in(dir, kAlive); }
inline std::string reportQueuePath(const std::string& dir) { return in(dir, kReportQueue); }
inline std::string coreConfigPath(const std::string& dir) { return in(dir, kCoreConfig); }
inline std::string trialFolder(const std::string& dir) { return in(dir, kTrialFolder); }
// The core's error log of the engine whose ports are `portOff` above the
// fixed ones (0 for the engine, the trial cores above it).
inline std::string coreLogPath(const std::string& dir, int portOff) {
  return platform::joinPath(dir, base::format("core%d.log", portOff));
}
// What that core printed (its refusals of a document among it).
inline std::string coreOutputPath(const std::string& dir, int portOff) {
  return platform::joinPath(dir, base::format("core%d.out", portOff));
}

// The files that hold the key or the session, readable in the service's
// folder only by the system and administrators.
inline constexpr const char* kSecretFiles[] = {kState, kReportQueue, kJournal, kJournalPrev};

}  // namespace nerio::engine::filename
