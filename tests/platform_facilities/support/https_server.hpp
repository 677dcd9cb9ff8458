#pragma once
// A local HTTPS server for the updater tests: `openssl s_server -HTTP` on 127.0.0.1 with an
// ephemeral port, serving files from its own folder. Each file holds the whole answer, status
// line and headers included, so a test chooses Content-Length, chunked bodies or redirects.
// The certificate authority and the server's certificate are made by `openssl` in a temporary
// folder; the authority is trusted only by the updaters the tests configure with it.

#include <filesystem>
#include <memory>
#include <string>

#include "test_support.hpp"

namespace pellora::test {

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::filesystem::path& dir);
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A server certificate and key for the given subjectAltName, for example "IP:127.0.0.1".
  std::pair<std::filesystem::path, std::filesystem::path> issue(const std::string& name,
                                                                const std::string& san) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_key_;
};

class TestHttpsServer {
 public:
  TestHttpsServer(const std::filesystem::path& dir, const std::filesystem::path& cert,
                  const std::filesystem::path& key);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // https://127.0.0.1:<port>/<path>

  void put_raw(const std::string& path, const std::string& response) const;
  void put(const std::string& path, const std::string& body) const;          // with Content-Length
  void put_chunked(const std::string& path, const std::string& body) const;  // no Content-Length

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pellora::test
