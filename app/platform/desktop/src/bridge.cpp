/*
 * Turns JSON messages posted by the page into plugin or app command calls, and turns answers and
 * events back into calls on window.__PELLORA_BRIDGE__. A message passes the grant check, then
 * run_plugin or the dispatch hook, and its Reply posts the answer to the main thread. Facility
 * calls that may block run off the main thread with copies of what they need, so the maps of
 * listeners and updates stay on the main thread without a lock; only the status slot has a mutex.
 * A generation counter ties replies and download progress to the page that asked, and a round
 * counter does the same for status deliveries.
 */
#include "pellora/platform/desktop/bridge.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "pellora/core/json.hpp"
#include "pellora/platform/desktop/acl.hpp"
#include "pellora/platform/desktop/serving.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;

// Answers one page call from any thread. It holds copies of the hooks and only a weak link to the
// generation counter, so a worker may keep it after the BridgeCore is destroyed; the posted task
// then finds the counter gone and does nothing.
class PageReply : public Reply {
 public:
  PageReply(std::uint64_t id, std::function<void(std::function<void()>)> post,
            std::function<void(const std::string&)> evaluate, std::uint64_t generation,
            std::weak_ptr<const std::uint64_t> live_generation)
      : id_(id),
        post_(std::move(post)),
        evaluate_(std::move(evaluate)),
        generation_(generation),
        live_(std::move(live_generation)) {}

  // The text goes into the script as it stands, so callers must pass a complete JSON text: "null"
  // for no value, and quotes included for a string.
  void resolve(std::string result_json) override { answer(true, std::move(result_json)); }
  // Takes plain text, unlike resolve, and quotes it as JSON here. For id 7, reject("no") runs
  // __resolve(7,false,"no").
  void reject(std::string error_text) override { answer(false, json(error_text).dump()); }

 private:
  void answer(bool ok, std::string value) {
    // The exchange lets one caller through even when two threads answer at once. The answering
    // wrapper relies on this when a task has answered and then throws.
    if (answered_.exchange(true)) return;
    std::string script = "window.__PELLORA_BRIDGE__.__resolve(" + std::to_string(id_) + "," +
                         (ok ? "true" : "false") + "," + value + ")";
    // The generation is compared inside the posted task because it changes on the main thread; a
    // comparison made on the worker could be out of date by the time the script runs.
    post_([evaluate = evaluate_, script = std::move(script), gen = generation_, live = live_] {
      auto current = live.lock();
      if (!current || *current != gen) return;  // the page that asked is gone
      evaluate(script);
    });
  }

  std::uint64_t id_;
  std::function<void(std::function<void()>)> post_;
  std::function<void(const std::string&)> evaluate_;
  // The counter's value when the call arrived; live_ leads to its present value.
  std::uint64_t generation_;
  std::weak_ptr<const std::uint64_t> live_;
  std::atomic<bool> answered_{false};
};

bool is_local(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix || uri == kAppOrigin;
}

// Reads args[key]; on failure rejects with the bridge's argument text and returns none.
template <class T>
std::optional<T> arg(CommandCall& call, const char* key) {
  // The object test comes first because the page may send args of another JSON type, such as null
  // or a list; that is reported as a missing key. After an empty result the call is already
  // answered, so the caller just returns.
  if (!call.args.is_object() || !call.args.contains(key)) {
    call.reply->reject(invalid_args_text(key, call.name, missing_key_text(call.name, key)));
    return std::nullopt;
  }
  try {
    // get throws when the JSON type does not fit T, for instance a string where a number is
    // wanted, and the exception's text becomes part of the rejection.
    return call.args.at(key).get<T>();
  } catch (const std::exception& e) {
    call.reply->reject(invalid_args_text(key, call.name, e.what()));
    return std::nullopt;
  }
}

// Reads the form that Channel.toJSON writes in the page script: "__CHANNEL__:12" gives 12. Any
// other type, another prefix, or a rest that stoull refuses or finds too large gives none.
std::optional<std::uint64_t> channel_id(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string s = value.get<std::string>();
  const std::string prefix = "__CHANNEL__:";
  if (s.rfind(prefix, 0) != 0) return std::nullopt;
  try {
    return std::stoull(s.substr(prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

json event_json(const platform::DownloadEvent& e) {
  switch (e.kind) {
    case platform::DownloadEvent::Kind::Started:
      // An unknown length is sent as an explicit null, so contentLength is always present in a
      // Started event.
      return {{"event", "Started"},
              {"data", {{"contentLength", e.content_length ? json(*e.content_length) : json()}}}};
    case platform::DownloadEvent::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
    case platform::DownloadEvent::Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

// A facility that throws (std::bad_alloc among others) still answers the page's call, which
// would otherwise wait for ever with its button disabled. A call answered before the throw
// keeps that answer.
std::function<void()> answering(std::shared_ptr<Reply> reply, std::string command,
                                std::function<void()> task) {
  // The wrapper keeps its own reference to the reply, since the task's copy may already have been
  // used when the exception arrives here.
  return [reply = std::move(reply), command = std::move(command), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      reply->reject(command + " failed: " + e.what());
    } catch (...) {
      reply->reject(command + " failed");
    }
  };
}

std::string unavailable(const std::string& command) {
  return "Command " + command + " is unavailable: its plugin is not registered";
}

}  // namespace

// The manifest is kept by reference and must outlive this object. The object must also be owned by
// a shared_ptr: emit and the updater calls use weak_from_this, which is empty otherwise, and their
// posted work would then do nothing.
BridgeCore::BridgeCore(const manifest::Manifest& manifest, Plugins plugins, BridgeHooks hooks)
    : manifest_(manifest), plugins_(std::move(plugins)), hooks_(std::move(hooks)) {}

// Main thread, as it reads the generation without a lock. The value is fixed now, so a reset_page
// between the question and the answer makes the reply drop itself.
std::shared_ptr<Reply> BridgeCore::make_reply(std::uint64_t id) {
  return std::make_shared<PageReply>(id, hooks_.post, hooks_.evaluate, *generation_,
                                     std::weak_ptr<const std::uint64_t>(generation_));
}

// The id counters are left running on purpose of uniqueness: a listener or resource id from an
// earlier page can never name an entry made later.
void BridgeCore::reset_page() {
  listeners_.clear();
  updates_.clear();
  // From here on, queued replies and download progress of the old page see a different number and
  // are dropped.
  ++*generation_;
  // The new page reads the status itself; a delivery to the old one will not finish.
  std::lock_guard lock(status_mutex_);
  status_waiting_.reset();
  status_busy_ = false;
  // Together with clearing the busy flag, this lets the next status start its own delivery at
  // once, while a late completion of the old one finds a different round and leaves the new state
  // alone.
  ++status_round_;
}

// Used for download progress on a channel. The payload becomes part of the script, so it must be
// valid JSON; events go through the deliver hook instead.
void BridgeCore::callback(std::uint64_t callback_id, const std::string& payload_json) {
  hooks_.evaluate("window.__PELLORA_BRIDGE__.__callback(" + std::to_string(callback_id) + "," +
                  payload_json + ")");
}

// Only the event name is escaped here; the payload is inserted unchanged and must already be JSON.
// The result has the shape {"event":"status","id":3,"payload":...}.
std::string BridgeCore::event_text(std::uint64_t event_id, const std::string& event,
                                   const std::string& payload_json) const {
  return "{\"event\":" + json(event).dump() + ",\"id\":" + std::to_string(event_id) +
         ",\"payload\":" + payload_json + "}";
}

void BridgeCore::emit(std::string_view event, std::string payload_json) {
  std::weak_ptr<BridgeCore> weak = weak_from_this();
  // At most one status delivery is under way per round. If A is being run by the page while B and
  // then C arrive, C overwrites B in the slot and goes out when A is done.
  if (event == "status") {
    std::uint64_t round = 0;
    {
      std::lock_guard lock(status_mutex_);
      status_waiting_ = std::move(payload_json);
      if (status_busy_) return;  // the delivery under way takes the newest when it is done
      status_busy_ = true;
      // Read under the same lock that sets the busy flag, so a reset_page cannot slip between the
      // two and leave the flag set for one round and the task carrying another.
      round = status_round_;
    }
    hooks_.post([weak, round] {
      if (auto self = weak.lock()) self->deliver_status(round);
    });
    return;
  }
  // The listeners are looked up when the task runs, not when emit is called, so one added in
  // between still gets the event. The weak pointer keeps queued events from prolonging the
  // bridge's life.
  hooks_.post([weak, event = std::string(event), payload = std::move(payload_json)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& [id, listener] : self->listeners_) {
      if (listener.event != event) continue;
      self->hooks_.deliver(listener.handler, self->event_text(id, event, payload), [] {});
    }
  });
}

// Main thread. Hands the waiting status to every status listener; once the page has run them
// all, the status that came meanwhile (the newest only) goes next.
void BridgeCore::deliver_status(std::uint64_t round) {
  std::string payload;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;  // event id, handler
  // A snapshot that no listener needs, because there are none or all have it, is used up and the
  // slot is looked at again. The loop ends with targets to serve or with the busy flag cleared.
  while (targets.empty()) {
    {
      std::lock_guard lock(status_mutex_);
      if (status_round_ != round) return;  // posted for a page that is gone
      if (!status_waiting_) {
        // Cleared under the lock that found the slot empty. Otherwise an emit could store a status
        // in between, see the flag still set and return, and that status would wait until the next
        // one came.
        status_busy_ = false;
        return;
      }
      payload = std::move(*status_waiting_);
      status_waiting_.reset();
    }
    // A listener that has this very snapshot already is not told it again: while no light
    // answers, the bridge reports the same search every 500 ms, and each delivery costs the page
    // a render.
    for (auto& [id, listener] : listeners_) {
      if (listener.event != "status" || listener.last_status == payload) continue;
      // Recorded when handed over, not when the page has run it. A new listener starts with an
      // empty text, which no JSON payload equals, so it is not skipped the first time.
      listener.last_status = payload;
      targets.emplace_back(id, listener.handler);
    }
  }
  // The count is complete before the first deliver call, so a `done` that runs immediately cannot
  // start the next delivery early. With two targets it goes 2, 1, 0, and only the last `done`
  // continues.
  auto remaining = std::make_shared<std::size_t>(targets.size());
  std::weak_ptr<BridgeCore> weak = weak_from_this();
  for (const auto& [id, handler] : targets) {
    hooks_.deliver(handler, event_text(id, "status", payload), [weak, remaining, round] {
      if (--*remaining > 0) return;
      if (auto self = weak.lock()) self->deliver_status(round);
    });
  }
}

void BridgeCore::on_message(std::string_view text, std::string_view window_label,
                            std::string_view page_uri) {
  // Capped depth: the arguments are copied, written back out and read as records.
  json message = parse_json(text);
  // The id must be a non-negative whole number, as nextId in the page script produces; without a
  // usable id there is no promise to reject, so the message is dropped silently.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    return;  // not a bridge message; nobody to answer
  }
  CommandCall call;
  call.name = message["cmd"].get<std::string>();
  // Absent args become an empty object, so a command that needs an argument rejects with the
  // missing-key text.
  call.args = message.contains("args") ? message["args"] : json::object();
  call.reply = make_reply(message["id"].get<std::uint64_t>());

  const bool local = is_local(page_uri);
  if (call.name.rfind("plugin:", 0) == 0) {
    auto allowed = check_plugin_call(manifest_.grant, call.name, local, window_label);
    if (!allowed) {
      call.reply->reject(allowed.error().message);
      return;
    }
    // False means the name passed the grant check but no branch handles it. It is rejected here so
    // that the page's promise still settles.
    if (!run_plugin(call)) {
      call.reply->reject("Command " + call.name +
                         " is granted but not implemented by this desktop layer");
    }
    return;
  }
  // The app's own commands answer only the app's own page.
  if (!local || window_label != manifest::kMainWindowLabel) {
    call.reply->reject(not_allowed_text(call.name));
    return;
  }
  // With no dispatcher, or one that returns false, the call is answered here; a dispatcher that
  // returns true has taken over the duty to answer.
  if (!hooks_.dispatch || !hooks_.dispatch(call)) call.reply->reject(not_found_text(call.name));
}

// Returns true when the call has been taken, including when it was rejected for a bad argument;
// the caller must then not answer again. `name` refers into the call, which ends with on_message,
// so blocking tasks capture values and `answering` takes its command by copy.
bool BridgeCore::run_plugin(CommandCall& call) {
  const std::string& name = call.name;
  auto reply = call.reply;

  if (name == "plugin:event|listen") {
    auto event = arg<std::string>(call, "event");
    if (!event) return true;
    auto handler = arg<std::uint64_t>(call, "handler");
    if (!handler) return true;
    // An id is taken only after both arguments have been read, so a rejected call leaves no
    // listener behind. The handler is a callback number of the page; the id is the bridge's own
    // and is what unlisten needs.
    std::uint64_t id = next_event_id_++;
    listeners_[id] = Listener{*event, *handler, {}};
    reply->resolve(std::to_string(id));
    return true;
  }
  if (name == "plugin:event|unlisten") {
    // The event name is required but not compared; the id alone selects the listener. Erasing an
    // unknown id does nothing and still resolves, so a repeated unlisten is harmless.
    if (!arg<std::string>(call, "event")) return true;
    auto id = arg<std::uint64_t>(call, "eventId");
    if (!id) return true;
    listeners_.erase(*id);
    reply->resolve("null");
    return true;
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto event = arg<std::string>(call, "event");
    if (!event) return true;
    json payload =
        call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : json();
    // Both commands reach every listener of the event, and a "status" sent this way is merged like
    // any other. The event is posted before the reply, so its task comes first in the queue.
    emit(*event, payload.dump());
    reply->resolve("null");
    return true;
  }
  if (name == "plugin:app|name") return reply->resolve(json(manifest_.product_name).dump()), true;
  if (name == "plugin:app|version") return reply->resolve(json(manifest_.version).dump()), true;
  if (name == "plugin:app|identifier") {
    reply->resolve(json(manifest_.identifier).dump());
    return true;
  }

  if (name.rfind("plugin:updater|", 0) == 0 &&
      (name == "plugin:updater|check" || name == "plugin:updater|download_and_install")) {
    auto updater = plugins_.updater;
    if (!updater) return reply->reject(unavailable(name)), true;
    std::weak_ptr<BridgeCore> weak = weak_from_this();
    auto post = hooks_.post;
    if (name == "plugin:updater|check") {
      hooks_.blocking(answering(reply, name, [updater, reply, weak, post] {
        auto found = updater->check();
        if (!found) return reply->reject(found.error().message);
        // No update is a success with the value null, distinct from a failed check, which rejects.
        if (!found.value()) return reply->resolve("null");
        auto info = *found.value();
        // The resource id is handed out on the main thread, where download_and_install reads it.
        post([weak, reply, info] {
          auto self = weak.lock();
          if (!self) return;
          std::uint64_t rid = self->next_rid_++;
          self->updates_[rid] = info;
          reply->resolve(json{{"rid", rid},
                              {"currentVersion", info.current_version},
                              {"version", info.version},
                              {"date", info.date ? json(*info.date) : json()},
                              {"body", info.body ? json(*info.body) : json()}}
                             .dump());
        });
      }));
      return true;
    }
    auto rid = arg<std::uint64_t>(call, "rid");
    if (!rid) return true;
    auto it = updates_.find(*rid);
    if (it == updates_.end())
      return reply->reject("resource id " + std::to_string(*rid) + " is invalid"), true;
    std::optional<std::uint64_t> channel;
    // Progress is optional: without a usable channel the download runs the same way and its events
    // are discarded.
    if (call.args.contains("onEvent")) channel = channel_id(call.args["onEvent"]);
    // Copied because the worker may still be using it after reset_page has cleared the map.
    auto info = it->second;
    // A channel id is a callback id of the page that asked; a reloaded page reuses the numbers.
    const std::uint64_t asked_by = *generation_;
    hooks_.blocking(answering(reply, name, [updater, reply, weak, post, info, channel, asked_by] {
      // The callback captures the task's variables by reference, so it must not be called after
      // download_and_install returns.
      auto done = updater->download_and_install(info, [&](const platform::DownloadEvent& e) {
        if (!channel) return;
        std::string payload = event_json(e).dump();
        post([weak, id = *channel, payload, asked_by] {
          auto self = weak.lock();
          if (!self || *self->generation_ != asked_by) return;
          self->callback(id, payload);
        });
      });
      if (!done) return reply->reject(done.error().message);
      // Posted after the progress events reported before the return, so the page gets those before
      // its promise settles.
      reply->resolve("null");
    }));
    return true;
  }

  if (name == "plugin:process|restart" || name == "plugin:process|exit") {
    auto process = plugins_.process;
    if (!process) return reply->reject(unavailable(name)), true;
    if (name == "plugin:process|exit") {
      // A missing code means 0; one of the wrong type rejects the call and the process goes on.
      int code = 0;
      if (call.args.is_object() && call.args.contains("code")) {
        auto c = arg<int>(call, "code");
        if (!c) return true;
        code = *c;
      }
      process->exit(code);
    }
    auto restarted = process->restart();
    // Only a failed restart is answered here.
    if (!restarted) reply->reject(restarted.error().message);
    return true;
  }

  if (name == "plugin:opener|open_url") {
    auto opener = plugins_.opener;
    if (!opener) return reply->reject(unavailable(name)), true;
    auto url = arg<std::string>(call, "url");
    if (!url) return true;
    std::optional<std::string> with;
    if (call.args.contains("with") && call.args["with"].is_string()) {
      with = call.args["with"].get<std::string>();
    }
    // The address is checked against the granted scope before any work is queued, so a refused one
    // never reaches the opener.
    if (!opener_allows(manifest_.grant.opener_scope, *url)) {
      return reply->reject("Not allowed to open url " + *url), true;
    }
    hooks_.blocking(answering(reply, name, [opener, reply, url = *url, with] {
      auto opened = opener->open_url(url, with);
      if (!opened) return reply->reject(opened.error().message);
      reply->resolve("null");
    }));
    return true;
  }

  if (name == "plugin:opener|reveal_item_in_dir") {
    auto opener = plugins_.opener;
    if (!opener) return reply->reject(unavailable(name)), true;
    auto path = arg<std::string>(call, "path");
    if (!path) return true;
    hooks_.blocking(answering(reply, name, [opener, reply, path = *path] {
      auto shown = opener->reveal_item_in_dir(path);
      if (!shown) return reply->reject(shown.error().message);
      reply->resolve("null");
    }));
    return true;
  }

  if (name.rfind("plugin:autostart|", 0) == 0 &&
      (name == "plugin:autostart|is_enabled" || name == "plugin:autostart|enable" ||
       name == "plugin:autostart|disable")) {
    auto autostart = plugins_.autostart;
    if (!autostart) return reply->reject(unavailable(name)), true;
    // Keeps the part after the bar, so "plugin:autostart|enable" gives "enable", and one task body
    // serves the three commands.
    std::string what = name.substr(std::string("plugin:autostart|").size());
    hooks_.blocking(answering(reply, name, [autostart, reply, what] {
      if (what == "is_enabled") {
        auto on = autostart->is_enabled();
        if (!on) return reply->reject(on.error().message);
        return reply->resolve(*on ? "true" : "false");
      }
      auto done = what == "enable" ? autostart->enable() : autostart->disable();
      if (!done) return reply->reject(done.error().message);
      reply->resolve("null");
    }));
    return true;
  }
  return false;
}

// The page's half of the protocol. invoke stores its promise under a fresh id, and __resolve
// removes it before settling, so a second answer for that id is ignored. The ids start at 1 again
// in each new page, which is why answers for an earlier page must be dropped on this side: they
// could settle an unrelated call.
const std::string& bridge_init_script() {
  // Built once on first use, so the returned reference stays valid. In the script, unlistening
  // deletes the callback before telling the app, so events already on their way find no entry and
  // are ignored. The command names, the "__CHANNEL__:" prefix and the __resolve and __callback
  // signatures must match the C++ code above.
  static const std::string script = R"JS((function () {
  if (window.__PELLORA_BRIDGE__) return;
  const pending = new Map();
  const callbacks = new Map();
  let nextId = 1;
  let nextCallback = 1;
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: fn || (() => {}), once: !!once });
    return id;
  }
  class Channel {
    constructor() {
      this.onmessage = () => {};
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        window.webkit.messageHandlers.pellora.postMessage(
          JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  async function listen(event, handler) {
    const cb = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: cb });
    } catch (e) {
      callbacks.delete(cb);
      throw e;
    }
    return async () => {
      callbacks.delete(cb);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  function __resolve(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function __callback(id, payload) {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(payload);
  }
  // The app answers the one waiting message with the events due to this page, as the JSON text
  // of [callback id, event] pairs, and sends it as the refusal's text, the one answer that holds
  // no JavaScript value on the app's side; the next message goes once they have all run. A
  // refusal that is no such list ("superseded") means a newer message waits already; an empty
  // answer (the app let the message go) is asked again.
  function awaitEvents() {
    let answer;
    try {
      answer = window.webkit.messageHandlers.pelloraEvents.postMessage(null);
    } catch (_) {
      return;
    }
    answer.then(() => awaitEvents(), (refusal) => {
      const text = typeof refusal === 'string' ? refusal : refusal && refusal.message;
      let calls;
      try { calls = JSON.parse(text); } catch (_) {}
      if (!Array.isArray(calls)) return;
      for (const [id, event] of calls) {
        try { __callback(id, event); } catch (e) { setTimeout(() => { throw e; }); }
      }
      awaitEvents();
    });
  }
  awaitEvents();
  // Links meant for a new window open in the system's handler instead of the web view.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
  Object.defineProperty(window, '__PELLORA_BRIDGE__', {
    value: Object.freeze({ invoke, listen, transformCallback, Channel, __resolve, __callback }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return script;
}

}  // namespace pellora::desktop
