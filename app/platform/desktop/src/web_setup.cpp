#include "pellora/platform/desktop/web_setup.hpp"

#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "pellora/platform/desktop/serving.hpp"

namespace pellora::desktop {

// Measured with the start-up benchmark: the GL lever pays on the floors (--levers); the fixed
// malloc threshold on the app's own page, whose onboarding frees a large painted buffer (the
// floors' pages free none). The others change neither the page's resident size nor its start
// for one page served from memory.
WebTuning app_web_tuning() {
  WebTuning t;
  t.no_gl_without_gpu = true;
  t.fixed_mmap_threshold = true;
  return t;
}

namespace {

constexpr int kMmapThreshold = 128 * 1024;  // glibc's own starting value

// For this process at once; for the web and network processes through the environment they
// inherit, read by glibc when each starts. A threshold the user set stays.
void fix_mmap_threshold() {
  const char* current = g_getenv("GLIBC_TUNABLES");
  std::string tunables = current ? current : "";
  if (tunables.find("glibc.malloc.mmap_threshold=") != std::string::npos) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  if (!tunables.empty()) tunables += ':';
  tunables += "glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold);
  g_setenv("GLIBC_TUNABLES", tunables.c_str(), TRUE);
}

}  // namespace

bool gl_is_software() {
  if (const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE"); forced && *forced && *forced != '0') {
    return true;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return false;
    }
  }
  return true;
}

WebKitWebContext* new_app_web_context(const WebTuning& tuning, const manifest::AssetTable* assets) {
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (tuning.memory_pressure) {
    pressure = webkit_memory_pressure_settings_new();
    // In MB; past a third of it WebKit starts releasing what it can rebuild. Never kills.
    webkit_memory_pressure_settings_set_memory_limit(pressure, 96);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  }
  if (tuning.no_gl_without_gpu && gl_is_software()) {
    // Without compositing the DMA-BUF renderer is never used, but WebKit would still bring up
    // EGL for it when the context is made: some 30-70 ms of start-up spent in the software
    // renderer. Set before the context exists; a value the user chose stays.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
  if (tuning.fixed_mmap_threshold) fix_mmap_threshold();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  if (tuning.document_viewer_cache) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer table) {
        answer_from_assets(request, *static_cast<const manifest::AssetTable*>(table));
      },
      const_cast<manifest::AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

void tune_web_view(WebKitWebView* view, const WebTuning& tuning) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (tuning.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (tuning.no_gl_without_gpu && gl_is_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

void answer_from_assets(WebKitURISchemeRequest* request, const manifest::AssetTable& assets) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // Only pellora://localhost/... is the app.
  const std::string prefix = std::string(kAppOrigin) + "/";
  const std::string full = uri ? uri : "";
  std::optional<ServedAsset> asset;
  if (full.rfind(prefix, 0) == 0 || full == kAppOrigin) {
    asset = serve_asset(assets, webkit_uri_scheme_request_get_path(request));
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Headers the page can read (fetch sees only these for a custom scheme).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Content-Length",
                              std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace pellora::desktop
