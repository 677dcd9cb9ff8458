#pragma once
// The command bridge's app side, independent of the toolkit: reads the page's messages, checks
// them against the grant, answers the plugin commands from the registered facilities, hands the
// app's own commands to the dispatcher, and keeps the page's event listeners and channels.
//
// Threads: on_message, reset_page and the dispatcher run on the main thread. Replies and emit may
// come from any thread; they go through `post` (which must run its task on the main thread, in
// order) before `evaluate` reaches the page. Blocking facility calls run through `blocking`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellora/manifest/manifest.hpp"
#include "pellora/platform/desktop/framework.hpp"

namespace pellora::desktop {

struct Plugins {
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Process> process;
  std::shared_ptr<platform::Updater> updater;
};

struct BridgeHooks {
  std::function<void(std::function<void()>)> post;          // any thread -> main thread, FIFO
  std::function<void(const std::string& script)> evaluate;  // main thread: run in the page
  // Main thread: has the page run window.__PELLORA_BRIDGE__.__callback(callback_id, <payload>)
  // with the payload (a JSON text) as data, never as script source; `done` runs on the main
  // thread once the page has run it or never will.
  std::function<void(std::uint64_t callback_id, const std::string& payload_json,
                     std::function<void()> done)>
      deliver;
  std::function<void(std::function<void()>)> blocking;  // run off the main thread
  // The app's own commands; may be empty (every name is then not found).
  std::function<bool(CommandCall&)> dispatch;
};

class BridgeCore : public std::enable_shared_from_this<BridgeCore> {
 public:
  BridgeCore(const manifest::Manifest& manifest, Plugins plugins, BridgeHooks hooks);

  // One text posted by the page shown in window `window_label`, whose address is `page_uri`.
  void on_message(std::string_view text, std::string_view window_label, std::string_view page_uri);
  // A new page was committed: its listeners, channels and pending updates are gone.
  void reset_page();
  // Sends `event` with the payload (a JSON text) to every listener of it. Any thread. Events go
  // in order, except that a "status" waiting while the page still runs the previous one is
  // replaced by the newer one: each status is a whole snapshot, so the page misses nothing. For
  // the same reason a listener is not handed the snapshot it was handed last.
  void emit(std::string_view event, std::string payload_json);

  std::size_t listener_count() const { return listeners_.size(); }

 private:
  struct Listener {
    std::string event;
    std::uint64_t handler = 0;
    std::string last_status;  // the "status" payload last handed to it
  };
  std::shared_ptr<Reply> make_reply(std::uint64_t id);
  void callback(std::uint64_t callback_id, const std::string& payload_json);
  std::string event_text(std::uint64_t event_id, const std::string& event,
                         const std::string& payload_json) const;
  void deliver_status(std::uint64_t round);
  bool run_plugin(CommandCall& call);

  const manifest::Manifest& manifest_;
  Plugins plugins_;
  BridgeHooks hooks_;
  std::map<std::uint64_t, Listener> listeners_;  // by event id; main thread
  std::uint64_t next_event_id_ = 1;
  std::map<std::uint64_t, platform::UpdateInfo> updates_;  // by resource id; main thread
  std::uint64_t next_rid_ = 1;
  // The "status" not yet handed to the page, and whether a delivery is queued or being run;
  // `status_round_` tells a finished delivery of an earlier page from the current one.
  std::mutex status_mutex_;
  std::optional<std::string> status_waiting_;
  bool status_busy_ = false;
  std::uint64_t status_round_ = 0;
  // Bumped by reset_page; answers meant for an earlier page are dropped.
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

// The script injected into every page before its own scripts: window.__PELLORA_BRIDGE__.
const std::string& bridge_init_script();

}  // namespace pellora::desktop
