#include "https.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace pellora::platform {
namespace {

// Transfers run in curl(1), a child that ends with the transfer: the app runs all day, and an
// update check now and then should not leave libcurl, OpenSSL and the libraries under them in
// its memory for the rest of it.

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) close(write);
    write = -1;
  }
  bool ok() const { return read >= 0 && write >= 0; }
};

// The child, ended and reaped however the transfer ends (a handler may throw).
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    pid = -1;
    // Its end unknown (reaped elsewhere): not taken as a success.
    return r < 0 ? 127 << 8 : status;
  }
};

// What one read of a pipe appends at most: a server faster than the app must not keep it
// reading without ever looking at its limits.
constexpr std::size_t kMaxRead = std::size_t{256} * 1024;
// The headers of all answers together (redirects and proxies included); curl caps each line.
constexpr std::size_t kMaxHeaderBytes = std::size_t{256} * 1024;

// Appends what can be read now, up to kMaxRead; false at the end of the stream.
bool drain(int fd, std::string& out) {
  char buf[16 * 1024];
  for (std::size_t appended = 0; appended < kMaxRead;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      appended += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// The body's length from the last answer's headers (those of a redirect or a proxy come first).
std::optional<std::uint64_t> content_length(const std::string& headers) {
  std::size_t last = headers.rfind("HTTP/");
  while (last != std::string::npos && last != 0 && headers[last - 1] != '\n') {
    last = headers.rfind("HTTP/", last - 1);
  }
  if (last == std::string::npos) return std::nullopt;
  std::optional<std::uint64_t> length;
  std::size_t line = headers.find('\n', last);
  while (line != std::string::npos && line + 1 < headers.size()) {
    std::size_t next = headers.find('\n', line + 1);
    std::string text =
        headers.substr(line + 1, (next == std::string::npos ? headers.size() : next) - line - 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) break;
    std::size_t colon = text.find(':');
    if (colon == 14 && strncasecmp(text.c_str(), "content-length", 14) == 0) {
      std::string value = text.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (errno == 0 && end != value.c_str() && value.find('-') == std::string::npos) length = n;
    }
    line = next;
  }
  return length;
}

// curl's own words, its "curl: (60) ..." line without that prefix (advice may follow it).
std::string curl_failure(const std::string& text, int status) {
  std::size_t at = text.rfind("curl: (");
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) {
    std::string line = text.substr(at + 6, text.find('\n', at) - at - 6);
    if (std::size_t close = line.find(") "); close != std::string::npos) line.erase(0, close + 2);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) return line;
  }
  if (WIFSIGNALED(status)) return "curl ended on signal " + std::to_string(WTERMSIG(status));
  return "curl failed with status " + std::to_string(WEXITSTATUS(status));
}

// curl's exit status for --max-filesize.
constexpr int kCurlFileTooLarge = 63;

// The system's own curl: a program earlier on PATH is no part of the app.
const char* system_curl() {
  for (const char* path : {"/usr/bin/curl", "/bin/curl"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// The proxy settings are the user's choice for every transfer; everything else in the app's
// environment (CURL_CA_BUNDLE, SSLKEYLOGFILE, CURL_HOME, ...) would change which authorities
// are trusted or where secrets go.
std::vector<std::string> curl_environment(char** env) {
  static constexpr std::string_view kKept[] = {
      "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    for (auto name : kKept)
      if (entry.substr(0, eq) == name) out.emplace_back(entry);
  }
  return out;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string too_large(std::uint64_t limit) {
  return "the answer is larger than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

Result<void> https_get(const std::string& url, const HttpsOptions& options,
                       const HttpsHandlers& handlers) {
  if (!is_https_url(url)) return make_error("refusing a non-https address: " + url);
  const char* curl = system_curl();
  if (!curl) return make_error("cannot make an HTTPS transfer: curl is not installed");
  // clang-format off
  std::vector<std::string> args = {
      "curl",
      "-q",  // first: no ~/.curlrc
      "--silent", "--show-error", "--globoff", "--proto", "=https", "--proto-redir", "=https",
      "--location", "--max-redirs", "10", "--fail", "--connect-timeout", "30"};
  // clang-format on
  if (options.min_speed > 0) {
    // A stalled or dripping server ends the transfer instead of holding the caller.
    args.insert(args.end(),
                {"--speed-limit", std::to_string(options.min_speed), "--speed-time",
                 std::to_string(std::max<std::int64_t>(1, options.speed_window.count()))});
  }
  // Refused before the body when the server announces more; counted below when it does not.
  if (options.max_body > 0)
    args.insert(args.end(), {"--max-filesize", std::to_string(options.max_body)});
  args.insert(args.end(), {"--dump-header", "/dev/fd/3"});
  std::optional<std::string> no_ca_dir;
  if (options.ca_file) {
    // The file replaces the system's authorities, the folder of hashed ones included: an empty
    // folder of its own stands in for it.
    char dir[] = "/tmp/pellora-https-XXXXXX";
    if (!mkdtemp(dir)) return make_error("cannot make an empty folder for the trusted authorities");
    no_ca_dir = dir;
    args.insert(args.end(), {"--cacert", options.ca_file->string(), "--capath", *no_ca_dir});
  }
  struct RemoveDir {
    const std::optional<std::string>& dir;
    ~RemoveDir() {
      if (dir) rmdir(dir->c_str());
    }
  } remove_dir{no_ca_dir};
  if (!options.user_agent.empty()) args.insert(args.end(), {"--user-agent", options.user_agent});
  args.insert(args.end(), {"--url", url});

  Pipe body, errors, headers;
  if (!body.ok() || !errors.ok() || !headers.ok())
    return make_error(std::string("cannot start an HTTPS transfer: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, body.write, 1);
  posix_spawn_file_actions_adddup2(&actions, errors.write, 2);
  posix_spawn_file_actions_adddup2(&actions, headers.write, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = curl_environment(environ);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  const auto started_at = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&child.pid, curl, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    child.pid = -1;
    return make_error("cannot run " + std::string(curl) + ": " + std::strerror(spawned));
  }
  body.close_write();
  errors.close_write();
  headers.close_write();
  for (int fd : {body.read, errors.read, headers.read}) fcntl(fd, F_SETFL, O_NONBLOCK);

  std::string header_text, error_text, chunk;
  std::uint64_t received = 0;
  bool started = false;
  auto start = [&] {
    if (started) return;
    started = true;
    // curl wrote the headers before the body, so they are all here by now.
    if (headers.read >= 0 && !drain(headers.read, header_text)) headers.close_read();
    if (handlers.on_start) handlers.on_start(content_length(header_text));
  };
  while (body.read >= 0 || errors.read >= 0 || headers.read >= 0) {
    int wait_ms = -1;
    if (options.deadline.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started_at + options.deadline - std::chrono::steady_clock::now());
      // The child is ended by Child's destructor.
      if (left.count() <= 0)
        return make_error("the transfer did not finish within " + duration_text(options.deadline));
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    std::array<pollfd, 3> fds = {pollfd{body.read, POLLIN, 0}, pollfd{errors.read, POLLIN, 0},
                                 pollfd{headers.read, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("HTTPS transfer: ") + std::strerror(errno));
    }
    if (fds[2].revents && !drain(headers.read, header_text)) headers.close_read();
    if (header_text.size() > kMaxHeaderBytes)
      return make_error("the answer's headers are larger than the limit of " +
                        std::to_string(kMaxHeaderBytes) + " bytes");
    if (fds[1].revents && !drain(errors.read, error_text)) errors.close_read();
    if (fds[0].revents) {
      chunk.clear();
      const bool open = drain(body.read, chunk);
      if (!chunk.empty()) {
        received += chunk.size();
        if (options.max_body > 0 && received > options.max_body)
          return make_error(too_large(options.max_body));
        start();
        if (handlers.on_chunk) handlers.on_chunk(chunk);
      }
      if (!open) body.close_read();
    }
  }
  const int status = child.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCurlFileTooLarge && options.max_body > 0)
    return make_error(too_large(options.max_body));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return make_error(curl_failure(error_text, status));
  start();
  return {};
}

}  // namespace pellora::platform
