// Diagnostic reports: the journal mirror and the previous run's end.
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"

namespace nerio::engine {

namespace {
constexpr size_t kJournalFieldsBytes = 300;
constexpr size_t kCrashBytes = 2500;
}  // namespace

void App::report(const std::string& event, const base::Json& fields) {
  std::string js = base::dumpJson(fields.is_null() ? base::Json() : fields);
  if (js.size() > kJournalFieldsBytes) jlog("отчёт: %s %s…", event, js.substr(0, kJournalFieldsBytes));
  else jlog("отчёт: %s %s", event, js);
}

void App::previousSessionReport() {
  auto alive = platform::readFile(platform::joinPath(dir, "alive"));
  std::string crashPath = platform::joinPath(dir, "crash.txt");
  auto crash = platform::readFile(crashPath);
  if (alive.err && crash.err) return;
  base::Json f = base::Json::object();
  f["journal"] = journalTailFile(platform::joinPath(dir, "journal.txt.prev"), 60);
  if (!alive.err) f["lastAlive"] = base::trim(alive.val);
  if (!crash.err) {
    f["crash"] = crash.val.substr(0, kCrashBytes);
    platform::removeFile(crashPath);
  }
  report("прошлый сеанс оборвался", f);
}

}  // namespace nerio::engine
