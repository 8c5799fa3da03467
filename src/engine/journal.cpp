/*
 * Keeps one file open for appending behind a process-wide lock, and turns exceptions that escape a
 * task into a journal line and a crash file. journalInit sets the folder and the file together;
 * before it, and after journalClose, the writers drop their text silently. guard runs guardHere on
 * a detached thread, and guardHere hands what it caught to jlogLine and then to writeCrashFile,
 * each of which takes the lock for itself.
 */
#include "engine/journal.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "engine/filename.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/localtime.h"

namespace nerio::engine {

namespace {
// Compared only in journalInit, so a long run can grow the file past this size.
constexpr int64_t kRotateBytes = 524288;
constexpr size_t kTailBytes = 6000;

base::Mutex gJournalMu;
std::string gDir GUARDED_BY(gJournalMu);
std::unique_ptr<platform::AppendFile> gFile GUARDED_BY(gJournalMu);

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string crashValue(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null becomes empty
    // text.
    return s ? s : "";
  } catch (...) {
    return "неизвестное исключение";
  }
}
}  // namespace

std::string journalStamp(int64_t unixSeconds) {
  platform::LocalTime t = platform::localTime(unixSeconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string rfc3339Local(int64_t unixSeconds) {
  platform::LocalTime t = platform::localTime(unixSeconds);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.utcOffset == 0) return out + "Z";
  long off = t.utcOffset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is split off first so that both divisions work on a positive number: -12600 gives
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

void journalInit(const std::string& dir) {
  base::MutexLock l(gJournalMu);
  gDir = dir;
  // Closes the file of an earlier journalInit before the rename below, which could otherwise meet
  // a file still held open.
  gFile.reset();
  std::string path = filename::journalPath(dir);
  // A journal that cannot be rotated keeps growing; the start goes on.
  if (platform::fileSize(path) > kRotateBytes) (void)platform::renameReplace(path, filename::journalOldPath(dir));
  gFile = platform::openAppend(path);
}

void journalClose() {
  base::MutexLock l(gJournalMu);
  gFile.reset();
  gDir.clear();
}

std::string journalDir() {
  base::MutexLock l(gJournalMu);
  return gDir;
}

void jlogLine(const std::string& message) {
  // Built before the lock is taken, so formatting does not hold up other writers.
  std::string line = journalStamp(nowUnix()) + " " + message + "\n";
  base::MutexLock l(gJournalMu);
  if (gFile) gFile->write(line);
}

void jlogLineDying(const std::string& message) {
  std::string line = journalStamp(nowUnix()) + " " + message + "\n";
  // Forty tries with 5 ms between them, about 200 ms in all; after that the line is dropped.
  for (int i = 0; i < 40; ++i) {
    if (gJournalMu.native().try_lock()) {
      // Held through native(); the analysis cannot see it.
      [&]() NO_THREAD_SAFETY_ANALYSIS {
        if (gFile) gFile->write(line);
      }();
      gJournalMu.native().unlock();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void writeCrashFile(const std::string& text) {
  base::MutexLock l(gJournalMu);
  if (gDir.empty()) return;
  (void)platform::writeFile(filename::crashPath(gDir), text);  // the process is dying: nobody is left to tell
}

void guardHere(const std::string& name, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    std::string value = crashValue(std::current_exception());
    // Where our own code caught it; what threw it is in the value.
    std::string stack = platform::stackTrace();
    std::string text = "ПАНИКА в " + name + ": " + value + "\n" + stack;
    // The text always holds a line break after the value, so find succeeds; a value of several
    // lines is cut at its first break.
    jlogLine(text.substr(0, text.find('\n')));
    writeCrashFile(text);
  }
}

void guard(const std::string& name, std::function<void()> task) {
  // The thread owns its name and task, because it can outlive the caller's arguments.
  std::thread([name, task = std::move(task)] { guardHere(name, task); }).detach();
}

void aliveMark(const std::string& dir, bool on) {
  std::string path = filename::alivePath(dir);
  // Best effort: a mark that is missing only keeps the next start from
  // reporting a crash, one that stays makes it report one too many.
  if (on) (void)platform::writeFile(path, rfc3339Local(nowUnix()));
  else (void)platform::removeFile(path);
}

std::string journalTailFile(const std::string& path, int lines) {
  auto r = platform::readFile(path);
  if (r.err) return "";
  std::string s = std::move(r.val);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // The trailing newlines are gone by now; otherwise the split would count empty lines at the end.
  auto all = base::split(s, "\n");
  // With 10 lines in the file and `lines` = 3 the copy starts at index 7; a shorter file is kept
  // from index 0.
  size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
  std::vector<std::string> keep(all.begin() + static_cast<long>(from), all.end());
  std::string out = base::join(keep, "\n");
  if (out.size() > kTailBytes) out = out.substr(out.size() - kTailBytes);
  return out;
}

}  // namespace nerio::engine
