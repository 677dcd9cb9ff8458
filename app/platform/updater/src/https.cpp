#include "https.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <exception>
#include <memory>
#include <string>

namespace pellora::platform {
namespace {

// libcurl and the TLS, LDAP and SSH libraries under it are loaded at the first transfer (the
// page's update check, once the window is up), not with the program: loading them costs some
// 20 ms that would otherwise come before the window and the local HTTP interface.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  std::string failure;  // why it could not be loaded
};

template <class F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

const Curl& curl_api() {
  static const Curl api = [] {
    Curl c;
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      c.failure = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    // Never unloaded: curl keeps global state for the life of the process.
    if (!resolve(library, "curl_global_init", c.global_init) ||
        !resolve(library, "curl_easy_init", c.easy_init) ||
        !resolve(library, "curl_easy_cleanup", c.easy_cleanup) ||
        !resolve(library, "curl_easy_setopt", c.easy_setopt) ||
        !resolve(library, "curl_easy_getinfo", c.easy_getinfo) ||
        !resolve(library, "curl_easy_perform", c.easy_perform) ||
        !resolve(library, "curl_easy_strerror", c.easy_strerror)) {
      c = Curl{};
      c.failure = "libcurl lacks a function the updater needs";
      return c;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return api;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpsHandlers* handlers = nullptr;
  bool started = false;
  std::exception_ptr failure;  // a handler's exception, rethrown after curl unwinds

  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_api().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (handlers->on_start)
      handlers->on_start(length >= 0
                             ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                             : std::nullopt);
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->start();
    if (t->handlers->on_chunk) t->handlers->on_chunk(std::string_view(data, size * count));
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // makes curl stop with a write error
  }
  return size * count;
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
  const Curl& api = curl_api();
  if (!api.easy_init) return make_error(api.failure);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return make_error("unable to start an HTTPS transfer");
  auto* setopt = api.easy_setopt;

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  setopt(c, CURLOPT_URL, url.c_str());
  setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(c, CURLOPT_MAXREDIRS, 10L);
  setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    setopt(c, CURLOPT_CAPATH, nullptr);
  }
  setopt(c, CURLOPT_FAILONERROR, 1L);
  setopt(c, CURLOPT_NOSIGNAL, 1L);
  setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of hanging the caller.
  setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  if (!options.user_agent.empty()) setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = api.easy_perform(c);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (rc != CURLE_OK)
    return make_error(errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(rc));
  transfer.start();
  return {};
}

}  // namespace pellora::platform
