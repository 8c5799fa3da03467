#include "engine/core_runner.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/settings.h"
#include "base/strings.h"
#include "engine/core.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "platform/dial.h"

namespace nerio::engine {

namespace {
constexpr int kPortAttempts = 40;
constexpr auto kPortDialTimeout = std::chrono::milliseconds(300);
constexpr auto kPortPause = std::chrono::milliseconds(100);
constexpr size_t kLogTailBytes = 1500;
// Server ids shorter than this are no secret worth the name, and hiding
// them would garble the text around them.
constexpr size_t kMinHiddenId = 8;

// `text` with every occurrence of the ids replaced by "***", the longest
// ids first, so that an id holding another is hidden whole. The servers of
// one account mostly share one id: each is looked for once.
std::string hideIds(std::string text, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    if (id.size() < kMinHiddenId) continue;
    for (size_t p = text.find(id); p != std::string::npos; p = text.find(id, p + 3)) text.replace(p, id.size(), "***");
  }
  return text;
}

// The ids a document holds, which the core's words may repeat.
std::vector<std::string> idsOf(const CoreDocument& doc) {
  std::vector<std::string> ids = {doc.node.UUID, doc.key};
  if (doc.partner) ids.push_back(doc.partner->UUID);
  for (const chans::Node& n : doc.nodes) ids.push_back(n.UUID);
  return ids;
}

// The core's own line once all its inbounds listen:
// "[Warning] core: Xray 26.3.27 started".
bool saysStarted(const std::string& log) {
  for (const std::string& line : base::split(log, "\n"))
    if (base::contains(line, "] core: ") && base::endsWith(base::trimView(line), " started")) return true;
  return false;
}
}  // namespace

CoreRunner::CoreRunner(CorePlace place, ExitHandler onExit) : place_(std::move(place)), onExit_(std::move(onExit)) {}

CoreRunner::~CoreRunner() {
  stop();
  watchers_.wait();
}

bool CoreRunner::haveCore() const { return platform::fileSize(place_.exe) > kMinCoreBytes; }

bool CoreRunner::trusted() {
  const std::string& exe = place_.exe;
  if (platform::dirName(exe) != place_.dir) return true;
  platform::FileStamp now = platform::fileStamp(exe);
  {
    base::MutexLock l(trustMu_);
    if (now.size >= 0 && now == checked_) return true;
  }
  if (sodium_init() < 0) return false;
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  bool read = platform::readPieces(exe, [&](std::string_view piece) {
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  // Changed while it was read: not the file that was checked.
  if (!read || platform::fileStamp(exe) != now ||
      base::hexEncode(digest, sizeof digest) != base::toLowerAscii(base::settings().coreSHA256))
    return false;
  trust(now);
  return true;
}

void CoreRunner::trust(const platform::FileStamp& stamp) {
  base::MutexLock l(trustMu_);
  checked_ = stamp;
}

std::string CoreRunner::logTail(int n) const {
  auto r = platform::readFile(filename::coreLogPath(place_.dir, place_.portOff));
  if (r.err) return "";
  auto lines = base::split(base::trim(r.val), "\n");
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out = base::join(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), " | ");
  if (out.size() > kLogTailBytes) out = out.substr(out.size() - kLogTailBytes);
  return out;
}

CoreRunner::Start CoreRunner::start(const DocumentFor& documentFor) {
  // The core is fetched before a start (ensureCore); one that is gone by
  // now was removed from outside.
  if (!haveCore()) {
    jlog("ядро: нет файла %s", place_.exe);
    return {base::Error::make("core download failed"), ""};
  }
  // Checked when it was fetched; read again only if it changed since.
  if (!trusted()) {
    jlog("ядро: %s — не известная сборка ядра, не запускаю", place_.exe);
    return {base::Error::make("core download failed"), ""};
  }
  CoreDocument service = documentFor(Tuning::Service);
  bool refusedBefore = false;
  {
    base::MutexLock l(mu_);
    refusedBefore = refused_ && *refused_ == service.remote;
  }
  if (refusedBefore) {
    jlog("ядро: настройки сервиса оно уже отвергло — запуск с настройками по умолчанию");
    return {launch(documentFor(Tuning::Defaults)).err, ""};
  }
  Launch first = launch(service);
  // One value the core refuses would stop every client that received it:
  // such a document gets one more start without the service's tuning.
  // Settings that equal the defaults have nothing to take away.
  if (!first.err || !coreRefusedDocument(first.output) || service.remote == acct::BuiltinRemote())
    return {first.err, ""};
  Launch second = launch(documentFor(Tuning::Defaults));
  if (second.err) return {second.err, ""};
  {
    base::MutexLock l(mu_);
    refused_ = service.remote;
  }
  return {{}, coreErrorCause(first.output)};
}

CoreRunner::Launch CoreRunner::launch(const CoreDocument& doc) {
  stop();
  if (base::Error e = writeCoreDocument(place_, doc)) return {e, ""};
  const std::string logPath = filename::coreLogPath(place_.dir, place_.portOff);
  // Best effort: a log left from the last start only lengthens the tail
  // that a failure shows.
  (void)platform::writeFile(logPath, "");

  platform::ProcessSpec procSpec;
  procSpec.exe = place_.exe;
  procSpec.args = {"run", "-c", filename::coreConfigPath(place_.dir)};
  procSpec.workDir = place_.dir;
  procSpec.outputFile = filename::coreOutputPath(place_.dir, place_.portOff);
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", platform::dirName(place_.exe)}};
  // Without the engine nobody would stop it, and it would hold its ports.
  procSpec.endsWithUs = true;
  base::Result<std::shared_ptr<platform::Process>> started = platform::startProcess(procSpec);
  if (started.err) {
    jlog("ядро НЕ запустилось: %v", started.err);
    return {started.err, ""};
  }
  std::shared_ptr<platform::Process> p = started.val;
  {
    base::MutexLock l(mu_);
    cmd_ = p;
  }
  jlog("ядро запущено: %s (tun=%v, порт +%d)", doc.node.Tag, doc.tun, place_.portOff);
  std::string tag = doc.node.Tag;
  watchers_.spawn("core-wait", [this, p, tag] {
    base::Error result = p->wait();
    if (onExit_) {
      onExit_(p, tag, result);
      return;
    }
    Exit exit = claimExit(p.get());
    jlog("ядро %s завершилось (%v), наше: %v", tag, result, exit.current || exit.endedFirst);
  });

  // The core opens its inbounds one after another and gives up on all of
  // them when one of its ports is taken: the SOCKS5 port may accept for a
  // moment before the core ends. It says "started" in its log once every
  // inbound listens; a log that cannot be read (or a core that says
  // nothing) leaves the open port and a living process as the answer.
  bool portOpen = false;
  for (int i = 0; i < kPortAttempts; ++i) {
    portOpen = !platform::dialTcp("127.0.0.1", place_.socksPort(), kPortDialTimeout);
    if (portOpen && saysStarted(platform::readFile(logPath, 1 << 16).val)) break;
    if (p->exited()) {
      portOpen = false;
      break;
    }
    std::this_thread::sleep_for(kPortPause);
  }
  if (portOpen && !p->exited()) return {};
  // The process is left running: the caller's next start or stop ends it.
  // A core that refuses a server id names it ("invalid UUID: …"); the
  // reason goes to the journal, the page and a report, none of which may
  // carry the access key, so the document's ids are hidden first.
  std::string out = hideIds(platform::readFile(procSpec.outputFile, 1 << 20).val, idsOf(doc));
  std::string reason = причинаОтказа(out);
  jlog("ядро не открыло порт: %s", reason);
  return {base::Error::make(reason), std::move(out)};
}

void CoreRunner::stop() {
  std::shared_ptr<platform::Process> p;
  {
    base::MutexLock l(mu_);
    if (!cmd_) return;
    // Forgotten before the kill: the exit watcher then sees that the
    // process is no longer current and takes the exit for a planned one.
    p = std::move(cmd_);
    cmd_.reset();
    if (p->exited()) endedBeforeStop_.push_back(p.get());
  }
  p->kill();
  // Until the process is gone, not merely on its way out: its ports close
  // on the way, and the next core or the user's next start needs them.
  for (int i = 0; i < 20 && !p->waitFor(std::chrono::milliseconds(50)); ++i) {
  }
}

std::shared_ptr<platform::Process> CoreRunner::process() {
  base::MutexLock l(mu_);
  return cmd_;
}

CoreRunner::Exit CoreRunner::claimExit(const platform::Process* p) {
  base::MutexLock l(mu_);
  Exit e;
  e.current = cmd_.get() == p;
  if (e.current) cmd_.reset();
  auto it = std::find(endedBeforeStop_.begin(), endedBeforeStop_.end(), p);
  e.endedFirst = it != endedBeforeStop_.end();
  if (e.endedFirst) endedBeforeStop_.erase(it);
  return e;
}

}  // namespace nerio::engine
