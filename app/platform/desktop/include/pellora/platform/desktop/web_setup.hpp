#pragma once
// How the app hosts its page in WebKitGTK: the web context, the view's settings and the answer to
// a request of the app's URL scheme. Shared with the benchmark's floor windows, so that a floor
// shows a page exactly as the app does. Main thread.

#include "pellora/manifest/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace pellora::desktop {

// What the app changes from WebKit's defaults to keep its one local page cheap. Each lever can be
// turned off alone, so the benchmark can weigh it.
struct WebTuning {
  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER: no memory or disk cache for a page that comes from memory.
  bool document_viewer_cache = false;
  // No page cache: the page never navigates, so a cached previous page is only weight.
  bool no_page_cache = false;
  // No accelerated compositing, nor the EGL set-up for it, when GL would be drawn in software
  // anyway (no GPU render node).
  bool no_gl_without_gpu = false;
  // A web process memory limit, so that WebKit drops its own caches early.
  bool memory_pressure = false;
  // A fixed malloc threshold above which blocks are mapped on their own, for the app and its web
  // processes: a large buffer freed (a painted shadow, a decoded image) goes back to the system
  // instead of staying in the heap, where glibc's moving threshold would keep it.
  bool fixed_mmap_threshold = false;
};

// The levers the app keeps (those that paid when measured).
WebTuning app_web_tuning();

// True when no GPU render node is usable, so that any GL would be drawn by a software renderer.
bool gl_is_software();

// A new web context with the app's URL scheme registered as secure and CORS-enabled; requests
// are answered from `assets`, which must outlive the context.
WebKitWebContext* new_app_web_context(const WebTuning& tuning, const manifest::AssetTable* assets);

// The view settings of the tuning.
void tune_web_view(WebKitWebView* view, const WebTuning& tuning);

// Answers one request of the app's scheme from the table, or with "not found".
void answer_from_assets(WebKitURISchemeRequest* request, const manifest::AssetTable& assets);

}  // namespace pellora::desktop
