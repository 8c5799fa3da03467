// The certificates the account client trusts: the system's, and those
// of the caFile setting beside them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace nerio::acct {

// What a handle's trust points at; it must outlive the transfer.
struct TrustedCerts {
  std::string pem;
  curl_blob blob{};
};

// Makes `c` trust the system's certificates and those of `caFile` ("" for
// none).
void trustCertificates(CURL* c, const std::string& caFile, TrustedCerts& keep);

}  // namespace nerio::acct
