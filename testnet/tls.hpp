// A certificate authority made at start for the test network's HTTPS hosts, and one server
// certificate it signs for 127.0.0.1, localhost and any extra names. The CA certificate is
// written to a file that clients trust (CURL_CA_BUNDLE); nothing is ever read from disk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "perror/perror.hpp"

namespace zm::testnet {

// A certificate with its key, signed by a TestCA.
struct IssuedCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  IssuedCert() = default;
  IssuedCert(const IssuedCert&) = delete;
  IssuedCert& operator=(const IssuedCert&) = delete;
  ~IssuedCert();
};

class TestCA {
 public:
  // extraNames: more DNS names (wildcards allowed) or IP addresses for the server certificate.
  static Result<std::unique_ptr<TestCA>> Create(const std::vector<std::string>& extraNames);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string CaPem() const;
  // One more server certificate, for exactly these DNS names or IP addresses (tests of clients
  // that must refuse a certificate issued for another name).
  Result<std::unique_ptr<IssuedCert>> Issue(const std::vector<std::string>& names) const;
  X509* ServerCert() const { return cert_; }
  EVP_PKEY* ServerKey() const { return key_; }
  // Writes the CA certificate (PEM) to path: a temporary file beside it, renamed over.
  Result<> WriteCaFile(const std::string& path) const;

 private:
  TestCA() = default;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// Writes data to path through a temporary file in the same folder, fsync and rename.
Result<> WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace zm::testnet
