// Diagnostic reports: the journal mirror, the queue and its sender, and
// the report of a run that broke off.
#include <sodium.h>

#include "acct/client.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "engine/report_queue.h"
#include "platform/files.h"

namespace nerio::engine {

namespace {
constexpr size_t kJournalFieldsBytes = 300;
constexpr size_t kCrashBytes = 2500;

base::Mutex gQueueMu;

std::string newInstallId() {
  unsigned char b[8];
  if (sodium_init() < 0) return "";
  randombytes_buf(b, sizeof b);
  return "win-" + base::hexEncode(b, sizeof b);
}

int countLF(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}
}  // namespace

base::Mailbox<bool>& reportWake() {
  // Never destroyed: the sender may still be waiting on it while the
  // process exits.
  static base::Mailbox<bool>* wake = new base::Mailbox<bool>;
  return *wake;
}

std::string queuePath() {
  std::string dir = journalDir();
  return dir.empty() ? "" : filename::reportQueuePath(dir);
}

void queueAppend(const std::string& line) {
  base::MutexLock l(gQueueMu);
  std::string path = queuePath();
  // Reports are best effort: a line that cannot be queued is lost.
  if (!path.empty()) (void)platform::appendFile(path, line + "\n");
}

bool queueAppendIfRoom(const std::string& line) {
  base::MutexLock l(gQueueMu);
  std::string path = queuePath();
  if (path.empty()) return false;
  auto r = platform::readFile(path);
  if (!r.err && countLF(r.val) > kQueueMaxLines) return false;
  return !platform::appendFile(path, line + "\n");
}

std::optional<std::string> queueTake() {
  base::MutexLock l(gQueueMu);
  auto r = platform::readFile(queuePath());
  if (r.err || r.val.empty()) return std::nullopt;
  size_t lf = r.val.find('\n');
  return lf == std::string::npos ? r.val : r.val.substr(0, lf);
}

void queueDrop() {
  base::MutexLock l(gQueueMu);
  std::string path = queuePath();
  auto r = platform::readFile(path);
  if (r.err) return;
  size_t lf = r.val.find('\n');
  // Best effort: a line that stays in a file that cannot be written is
  // sent once more.
  if (lf == std::string::npos) (void)platform::removeFile(path);
  else (void)platform::writeFile(path, r.val.substr(lf + 1));
}

int queueLen() {
  base::MutexLock l(gQueueMu);
  auto r = platform::readFile(queuePath());
  return r.err ? 0 : countLF(r.val);
}

void App::report(const std::string& event, const base::Json& fields) {
  std::string js = base::dumpJson(fields.is_null() ? base::Json() : fields);
  if (js.size() > kJournalFieldsBytes) jlog("отчёт: %s %s…", event, js.substr(0, kJournalFieldsBytes));
  else jlog("отчёт: %s %s", event, js);
  spawn("report", [this, event, fields] {
    base::Json r = base::Json::object();
    {
      base::MutexLock l(mu);
      State& s = record_.state();
      if (s.InstallID.empty()) {
        s.InstallID = newInstallId();
        save();
      }
      r["event"] = event;
      r["version"] = kVersion;
      r["os"] = "Windows";
      r["device"] = "PC";
      r["install"] = s.InstallID;
      r["mode"] = conn_.throughAdapter() ? "tun" : "proxy";
      if (!conn_.failoverName.empty()) r["failover"] = conn_.failoverName;
    }
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = *it;
    if (queueAppendIfRoom(base::dumpJson(r))) reportWake().tryPut(true);
  });
}

void App::reportSender() {
  for (;;) {
    std::optional<std::string> line = queueTake();
    if (!line) {
      clock_.wait(reportWake(), std::chrono::seconds(30));
      reportWake().tryTake();
      continue;
    }
    bool sent = false;
    for (int attempt = 1; attempt <= 3 && !sent; ++attempt) {
      base::Error e = acct::Diag(*line);
      if (!e) {
        sent = true;
        break;
      }
      jlog("отчёт не ушёл (%d): %v", attempt, e);
      clock_.sleep(std::chrono::seconds(15));
    }
    if (sent) {
      queueDrop();
      clock_.sleep(std::chrono::seconds(61));
    } else {
      // The report stays first in the queue: it is never dropped for
      // failing to go out.
      clock_.sleep(std::chrono::seconds(60));
    }
  }
}

void App::previousSessionReport() {
  auto alive = platform::readFile(filename::alivePath(dir_));
  std::string crashPath = filename::crashPath(dir_);
  auto crash = platform::readFile(crashPath);
  if (alive.err && crash.err) return;
  base::Json f = base::Json::object();
  f["journal"] = journalTailFile(filename::journalPrevPath(dir_), 60);
  if (!alive.err) f["lastAlive"] = base::trim(alive.val);
  if (!crash.err) {
    f["crash"] = crash.val.substr(0, kCrashBytes);
    // One that stays is reported once more at the next start.
    (void)platform::removeFile(crashPath);
  }
  report("прошлый сеанс оборвался", f);
}

}  // namespace nerio::engine
