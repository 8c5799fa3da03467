// The SHA-256 of a file, for tests on both platforms (cores.h).
#include <sodium.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/files.h"
#include "testutil/cores.h"

namespace testutil {

// Keeps one digest per path together with the file's stamp, and hashes again only when the stamp
// differs.
std::string fileSha256(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::pair<nerio::platform::FileStamp, std::string>> known;
  // Taken before the read: if the file changes during hashing, the digest is stored under the
  // older stamp and the next call reads the file again.
  nerio::platform::FileStamp stamp = nerio::platform::fileStamp(path);
  // Held during the hashing too, so a second caller waits and then finds the result.
  std::lock_guard<std::mutex> l(mu);
  auto it = known.find(path);
  if (it != known.end() && it->second.first == stamp) return it->second.second;
  if (sodium_init() < 0) return "";
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  bool ok = nerio::platform::readPieces(path, [&](std::string_view piece) {
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  // A failed read is not remembered, so a later call tries again.
  if (!ok) return "";
  std::string hex = nerio::base::hexEncode(digest, sizeof digest);
  known[path] = {stamp, hex};
  return hex;
}

}  // namespace testutil
