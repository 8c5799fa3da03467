// Getting the core executable when it is missing.
#include <sodium.h>

#include <cstdio>

#include "acct/client.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "platform/files.h"

namespace nerio::engine {

base::Error App::ensureCore(const std::function<bool()>& cancelled) {
  // A second caller waits for the first one's download and then finds the
  // core, instead of writing the same part file beside it.
  base::MutexLock downloading(downloadMu_);
  const std::string& xrayPath = core_.place().exe;
  if (core_.haveCore()) {
    if (core_.trusted()) return {};
    // Not the build of the core we know: it goes, and the known one comes.
    jlog("ядро: %s — не известная сборка ядра, скачиваю заново", xrayPath);
    // Best effort: the checked download below is renamed over it anyway.
    (void)platform::removeFile(xrayPath);
  }
  const base::Error failed = base::Error::make("core download failed");
  const base::Settings& cfg = base::settings();
  if (sodium_init() < 0) return failed;

  // The file that becomes the core is its owner's alone from the first
  // byte, and it takes the core's place only after its digest matched: a
  // file others could write, or one that is run before it is checked, is a
  // way in.
  std::string part = xrayPath + ".part";
  // A part file that stays makes the exclusive creation below fail, and
  // that error is the answer.
  (void)platform::removeFile(part);
  auto out = platform::createExclusive(part, 0700);
  if (out.err) return out.err;
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  int64_t got = 0;
  bool writeFailed = false;
  auto r = acct::download(
      cfg.coreURL,
      [&](std::string_view piece) {
        if (!out.val->write(piece)) {
          writeFailed = true;
          return false;
        }
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        got += static_cast<int64_t>(piece.size());
        return true;
      },
      coreDownloadTimeout_, cancelled);
  bool closed = out.val->close();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  if (cancelled && cancelled()) {
    (void)platform::removeFile(part);  // best effort: the next download removes it first
    return errCanceled;
  }
  if (r.err || r.val.code != 200 || writeFailed || !closed || got < CoreRunner::kMinCoreBytes ||
      base::hexEncode(digest, sizeof digest) != base::toLowerAscii(cfg.coreSHA256)) {
    (void)platform::removeFile(part);  // best effort: the next download removes it first
    return failed;
  }
  if (base::Error e = platform::renameReplace(part, xrayPath)) return e;
  core_.trust(platform::fileStamp(xrayPath));
  return {};
}

}  // namespace nerio::engine
