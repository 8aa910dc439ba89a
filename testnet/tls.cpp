/*
 * Makes a certificate authority in memory with OpenSSL and signs server certificates with it.
 * NewCert fills in an unsigned certificate, AddExt attaches its extensions, and X509_sign comes
 * last because the signature covers everything set before it. TestCA keeps the CA key for its
 * whole life, so Issue can sign further certificates after Create. Errors come back as code 4100
 * with a message, and the owning objects free whatever was already made.
 */
#include "testnet/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zm::testnet {

namespace {

// ERR_get_error takes the oldest entry off this thread's error queue; when the queue is empty,
// what is returned alone.
std::string OpenSslError(std::string_view what) {
  std::string s(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  return s;
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these two certificates: "hash" from the public key of cert,
  // "keyid" from the subject key identifier of issuer. Both must already be in place when the
  // extension is made.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer) {
  X509* c = X509_new();
  if (c == nullptr) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; a first byte of 0x9A would need a zero
  // byte in front, so it becomes 0x1A.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a client clock that runs slightly behind, until 30
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zelmark test network"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed root must.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return c;
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
}

Result<std::unique_ptr<TestCA>> TestCA::Create(const std::vector<std::string>& extraNames) {
  // The constructor is private, so make_unique cannot reach it. From here on an early return frees
  // the parts made so far through the destructor, since the OpenSSL free functions accept null.
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->caKey_ = NewKey();
  ca->key_ = NewKey();
  if (ca->caKey_ == nullptr || ca->key_ == nullptr) return Fail(4100, OpenSslError("Failed to make a key"));

  ca->caCert_ = NewCert(ca->caKey_, "Zelmark test network CA", nullptr);
  // The CA is its own issuer. Its subject key identifier has to exist before the server
  // certificate is built, whose authority key identifier is taken from it.
  if (ca->caCert_ == nullptr || !AddExt(ca->caCert_, ca->caCert_, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca->caCert_, ca->caCert_, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca->caCert_, ca->caCert_, NID_subject_key_identifier, "hash") ||
      X509_sign(ca->caCert_, ca->caKey_, EVP_sha256()) == 0)
    return Fail(4100, OpenSslError("Failed to make the CA certificate"));

  // The wallet's HTTP mode names server i "n<i>.novka.zelmark.net"; tests send those names to
  // the loopback ports, so the certificate carries them too.
  std::string san = "DNS:localhost,IP:127.0.0.1,DNS:*.novka.zelmark.net";
  for (const auto& n : extraNames) {
    // A comma separates entries in the extension text, so a name holding one would turn into
    // several entries. Such names are skipped without an error.
    if (n.empty() || n.find_first_of(",\n\r") != std::string::npos) continue;
    san += (IsIp(n) ? ",IP:" : ",DNS:") + n;
  }
  ca->cert_ = NewCert(ca->key_, "127.0.0.1", ca->caCert_);
  if (ca->cert_ == nullptr || !AddExt(ca->cert_, ca->caCert_, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(ca->cert_, ca->caCert_, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(ca->cert_, ca->caCert_, NID_ext_key_usage, "serverAuth") ||
      !AddExt(ca->cert_, ca->caCert_, NID_subject_key_identifier, "hash") ||
      !AddExt(ca->cert_, ca->caCert_, NID_authority_key_identifier, "keyid:always") ||
      !AddExt(ca->cert_, ca->caCert_, NID_subject_alt_name, san) || X509_sign(ca->cert_, ca->caKey_, EVP_sha256()) == 0)
    return Fail(4100, OpenSslError("Failed to make the server certificate"));
  return ca;
}

IssuedCert::~IssuedCert() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Each call makes a fresh key and hands certificate and key to the caller; the CA is only read.
// Unlike Create it adds no names of its own.
Result<std::unique_ptr<IssuedCert>> TestCA::Issue(const std::vector<std::string>& names) const {
  auto out = std::make_unique<IssuedCert>();
  out->key = NewKey();
  if (out->key == nullptr || names.empty()) return Fail(4100, OpenSslError("Failed to make a key"));
  std::string san;
  for (const auto& n : names) {
    if (n.empty() || n.find_first_of(",\n\r") != std::string::npos) continue;
    san += (san.empty() ? "" : ",") + std::string(IsIp(n) ? "IP:" : "DNS:") + n;
  }
  out->cert = NewCert(out->key, names[0].c_str(), caCert_);
  if (out->cert == nullptr || !AddExt(out->cert, caCert_, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(out->cert, caCert_, NID_ext_key_usage, "serverAuth") ||
      !AddExt(out->cert, caCert_, NID_subject_alt_name, san) || X509_sign(out->cert, caKey_, EVP_sha256()) == 0)
    return Fail(4100, OpenSslError("Failed to make the certificate"));
  return out;
}

std::string TestCA::CaPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, caCert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

Result<> TestCA::WriteCaFile(const std::string& path) const { return WriteFileAtomic(path, CaPem()); }

Result<> WriteFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path p(path);
  // rename replaces a file in one step only within one file system, hence the same folder:
  // "/x/ca.pem" is first written as "/x/.ca.pem.tmp".
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp")).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(4100, "Failed to create " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // close and unlink may overwrite errno, so it is saved for the message.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(4100, "Failed to write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(4100, "Failed to sync " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(4100, "Failed to rename " + tmp + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace zm::testnet
