#include "acct/cert_store.h"

#ifdef NERIO_OPENSSL_CA_STORE
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <vector>

#include "base/mutex.h"
#include "platform/files.h"

namespace nerio::acct {

namespace {


// The caFile setting adds its certificates to the system's CA bundle, so
// the blob holds both. Rebuilt when the setting changes.
struct CaCache {
  base::Mutex mu;
  std::string path GUARDED_BY(mu);
  std::string blob GUARDED_BY(mu);
#ifdef NERIO_OPENSSL_CA_STORE
  bool storeBuilt GUARDED_BY(mu) = false;
  std::string storePath GUARDED_BY(mu);
  X509_STORE* store GUARDED_BY(mu) = nullptr;
  // Stores once handed out stay alive: a handshake may still be about to
  // take its reference when the setting changes.
  std::vector<X509_STORE*> kept GUARDED_BY(mu);
#endif
};
CaCache& caCache() {
  static CaCache* c = new CaCache;
  return *c;
}

std::string bundleLocked(CaCache& cache, CURL* c, const std::string& extra) REQUIRES(cache.mu) {
  if (extra != cache.path) {
    cache.path = extra;
    cache.blob.clear();
    auto add = platform::readFile(extra, 16 << 20);
    if (!add.err) {
      char* sys = nullptr;
      curl_easy_getinfo(c, CURLINFO_CAINFO, &sys);
      if (sys) {
        auto base = platform::readFile(sys, 16 << 20);
        if (!base.err) cache.blob = base.val + "\n";
      }
      cache.blob += add.val;
    }
  }
  return cache.blob;
}

std::string caBundle(CURL* c, const std::string& extra) {
  CaCache& cache = caCache();
  base::MutexLock l(cache.mu);
  return bundleLocked(cache, c, extra);
}

#ifdef NERIO_OPENSSL_CA_STORE
// The trusted certificates parsed once, for every handshake: OpenSSL 3
// takes tens of milliseconds to read the system's bundle, and curl reads it
// again for every new handle. Holds the same certificates curl would load
// (the system's bundle, plus the caFile setting when it reads), with the
// verification flags curl sets. Null when there is nothing to parse; then
// curl loads the certificates itself.
X509_STORE* caStore(CURL* c, const std::string& extra) {
  CaCache& cache = caCache();
  base::MutexLock l(cache.mu);
  if (cache.storeBuilt && cache.storePath == extra) return cache.store;
  std::string pem = extra.empty() ? std::string() : bundleLocked(cache, c, extra);
  if (pem.empty()) {
    char* sys = nullptr;
    curl_easy_getinfo(c, CURLINFO_CAINFO, &sys);
    if (sys) {
      auto base = platform::readFile(sys, 16 << 20);
      if (!base.err) pem = base.val;
    }
  }
  X509_STORE* store = nullptr;
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    if (infos) {
      store = X509_STORE_new();
      for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    if (bio) BIO_free(bio);
    if (store && added == 0) {
      X509_STORE_free(store);
      store = nullptr;
    }
    if (store) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
  ERR_clear_error();
  if (store) cache.kept.push_back(store);
  cache.store = store;
  cache.storePath = extra;
  cache.storeBuilt = true;
  return store;
}

CURLcode useStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}
#endif
}  // namespace

void trustCertificates(CURL* c, const std::string& caFile, TrustedCerts& keep) {
#ifdef NERIO_OPENSSL_CA_STORE
  if (X509_STORE* store = caStore(c, caFile);
      store && curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useStore) == CURLE_OK) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
    // Nothing for curl to load: the handshake gets the parsed store.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    return;
  }
#endif
  if (caFile.empty()) return;
  keep.pem = caBundle(c, caFile);
  if (keep.pem.empty()) return;
  keep.blob = curl_blob{keep.pem.data(), keep.pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &keep.blob);
}

}  // namespace nerio::acct
