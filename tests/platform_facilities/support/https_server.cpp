/*
 * Drives the `openssl` command line to make a throwaway authority, sign server certificates with
 * it, and run a file-serving HTTPS process as a child. The authority's files must exist before a
 * certificate is issued, because signing reads them from disk, and the issued pair then goes to
 * the server. Once the server is up, adding an answer is only writing a file below its folder,
 * which the child reads when a request names it, so answers can change while it runs.
 */
#include "https_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace pellora::test {
namespace fs = std::filesystem;
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, std::chrono::seconds(30));
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.output);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const fs::path& dir)
    : dir_(dir), ca_file_(dir / "ca.pem"), ca_key_(dir / "ca.key") {
  fs::create_directories(dir);
  // -nodes leaves the key unencrypted, so openssl never waits for a passphrase. CA:TRUE and
  // keyCertSign are what let a verifier accept this certificate as an issuer.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key_.string(), "-out", ca_file_.string(), "-days", "2", "-subj",
           "/CN=Pellora Test Authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

std::pair<fs::path, fs::path> TestCertificateAuthority::issue(const std::string& name,
                                                              const std::string& san) const {
  fs::path key = dir_ / (name + ".key");
  fs::path csr = dir_ / (name + ".csr");
  fs::path cert = dir_ / (name + ".pem");
  fs::path ext = dir_ / (name + ".ext");
  // Clients match the host against subjectAltName, so it has to end up in the certificate. It goes
  // through an extension file that the signing step below reads.
  write_file(
      ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_file_.string(), "-CAkey",
           ca_key_.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
           ext.string()});
  return {cert, key};
}

TestHttpsServer::TestHttpsServer(const fs::path& dir, const fs::path& cert, const fs::path& key)
    : root_(dir / "www") {
  fs::create_directories(root_);
  fs::path log = dir / "s_server.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // s_server looks up requested paths relative to its working directory. The log is already open
    // by now, but cert and key are opened after this step, so relative paths would be looked up in
    // root_.
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
             "-key", key.c_str(), "-HTTP", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::regex accept_line(R"(ACCEPT 127\.0\.0\.1:(\d+))");
  std::smatch m;
  bool up = wait_until([&] {
    std::string text = read_file(log);
    if (!std::regex_search(text, m, accept_line)) return false;
    // m points into text, so the number is taken out before text goes out of scope.
    port_ = std::stoi(m[1]);
    return true;
  });
  if (!up) throw std::runtime_error("s_server did not start: " + read_file(log));
}

TestHttpsServer::~TestHttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void TestHttpsServer::put_raw(const std::string& path, const std::string& response) const {
  write_file(root_ / path, response);
}

void TestHttpsServer::put(const std::string& path, const std::string& body) const {
  put_raw(path, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void TestHttpsServer::put_chunked(const std::string& path, const std::string& body) const {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = 1000;
  char size[32];
  // A body of 2500 bytes becomes chunks sized 3e8, 3e8 and 1f4 in hex, then the closing 0 chunk;
  // an empty body is the closing chunk alone.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    std::string piece = body.substr(at, kChunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  out += "0\r\n\r\n";
  put_raw(path, out);
}

}  // namespace pellora::test
