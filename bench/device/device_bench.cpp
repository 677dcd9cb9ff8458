// The light's two timing figures, measured against the fake light on a pseudo-terminal through
// the real serial layer: how long a state change takes to reach the device as its STATE line
// (goal: at most 550 ms), and how long a config push takes (160 ms of pauses plus the writes).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/runtime.hpp"
#include "pellora/device/bridge.hpp"
#include "pellora/fake_light/fake_light.hpp"
#include "pellora/platform/serial/system_serial_ports.hpp"

namespace {

using namespace std::chrono_literals;
using pellora::fake_light::FakeLight;
using Ms = std::chrono::duration<double, std::milli>;

class NoEvents : public pellora::AppHandle {
 public:
  void emit(std::string_view, const std::string&) override {}
};

struct Figures {
  double min, median, p95, max;
};

// Sorts its own copy, so the caller's samples stay in order. The list must not be empty, since
// both front() and size() - 1 need an element. Each quantile is the nearest real sample, not an
// interpolation: for 30 values the median is index lround(14.5) = 15 and p95 is lround(27.55) =
// 28, while for 10 values p95 is index 9, the maximum itself.
Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<std::size_t>(std::lround(q * double(v.size() - 1)))];
  };
  return {v.front(), at(0.5), at(0.95), v.back()};
}

// The time the light received `text`, looking only at lines after the first `from`.
std::optional<pellora::fake_light::Clock::time_point> arrival(
    const std::vector<pellora::fake_light::ReceivedLine>& lines, const std::string& text,
    std::size_t from) {
  for (std::size_t k = from; k < lines.size(); ++k) {
    if (lines[k].text == text) return lines[k].at;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  // mkdtemp fills in the X's in place, so the pattern has to be a writable string. HOME must point
  // there before the runtime starts.
  std::string pattern = (std::filesystem::temp_directory_path() / "pellora-bench-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);

  // The same id goes into the light's reply and into the accepted device id below. If the two
  // differed, the bridge would have no light to accept.
  const std::string id = "esp32-bench";
  pellora::fake_light::Options options;
  options.reply = "OK PROTOCOL 2 CONFIG 1 DEVICE " + id + " FW 1.0.0";
  options.link = home / "cu.usbserial-bench";
  FakeLight light(options);
  ::setenv(std::string(pellora::platform::kExtraPortsVariable).c_str(), light.path().c_str(), 1);

  // Only the fake light is accepted, whatever else the machine has plugged in.
  pellora::ServiceConfig config;
  config.serial_devices.active_device_id = id;
  auto runtime = pellora::AppRuntime::start(home / ".pellora-light" / "config.json", config);
  // The thread borrows runtime and light by reference. Both are declared earlier, so on an early
  // return the jthread is stopped and joined before they are destroyed.
  std::jthread bridge_thread([&](const std::stop_token& stop) {
    pellora::SerialBridge bridge(runtime, std::make_shared<NoEvents>(),
                                 pellora::platform::system_serial_ports());
    bridge.run(stop);
  });
  // Waiting for the first idle line keeps connection time out of the samples and gives round 0,
  // which sets Working, a different state to change from.
  if (!light.wait_for_text("STATE idle", 10s)) {
    std::fprintf(stderr, "device_bench: the bridge never connected to the fake light\n");
    return 1;
  }

  // A fixed seed repeats the same delays from run to run, while the 0 to 499 ms spread keeps
  // changes from falling at one fixed point of the bridge's cycle.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 499);

  constexpr int kStateRounds = 30;
  std::vector<double> state_latency;
  for (int round = 0; round < kStateRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    auto state = round % 2 == 0 ? pellora::AgentState::Working : pellora::AgentState::Idle;
    std::string line = "STATE " + std::string(pellora::wire_string(state));
    // The same text was already received two rounds ago. Counting the lines before the update
    // makes the search skip those old copies.
    std::size_t from = light.lines().size();
    auto changed = pellora::fake_light::Clock::now();
    runtime.update_state(pellora::StateUpdate{"bench", state, pellora::UpdateKind::Activity});
    if (!light.wait_until([&](const auto& lines) { return arrival(lines, line, from).has_value(); },
                          3s)) {
      std::fprintf(stderr, "device_bench: %s never arrived\n", line.c_str());
      return 1;
    }
    // Uses the light's own receive stamp, so the time this thread takes to wake from the wait is
    // not counted.
    state_latency.push_back(Ms(*arrival(light.lines(), line, from) - changed).count());
  }

  constexpr int kPushRounds = 10;
  std::vector<double> push_duration, push_latency;
  for (int round = 0; round < kPushRounds; ++round) {
    // The interval runs from 1000 to 1090 ms in steps of 10, so each push differs from the one
    // before it.
    auto animations = pellora::DeviceAnimationConfig::defaults();
    std::get<pellora::PulseAnimation>(animations.animations.at("working")).interval_ms =
        1000 + static_cast<std::uint64_t>(round) * 10;
    std::size_t from = light.lines().size();
    // The current state's line serves as the end marker of a push, so it is read before the config
    // changes.
    std::string state_line = "STATE " + std::string(pellora::wire_string(runtime.snapshot().state));
    auto changed = pellora::fake_light::Clock::now();
    if (!runtime.set_animation_config(animations)) return 1;
    if (!light.wait_until(
            [&](const auto& lines) { return arrival(lines, state_line, from).has_value(); }, 3s)) {
      std::fprintf(stderr, "device_bench: the push never completed\n");
      return 1;
    }
    auto lines = light.lines();
    auto reset = arrival(lines, "CFG RESET", from);
    auto done = arrival(lines, state_line, from);
    // The first figure starts at CFG RESET and covers the push alone. The second starts at the
    // config call and so adds the wait before the push begins.
    push_duration.push_back(Ms(*done - *reset).count());
    push_latency.push_back(Ms(*done - changed).count());
  }

  auto s = summarise(state_latency);
  auto p = summarise(push_duration);
  auto l = summarise(push_latency);
  std::printf("state change -> STATE line at the light (%d changes at random phases)\n",
              kStateRounds);
  // The verdict uses the maximum, so a single change over 550 ms reads MISSED. It does not alter
  // the exit code.
  std::printf("  min %.1f ms  median %.1f ms  p95 %.1f ms  max %.1f ms  (goal: max <= 550 ms) %s\n",
              s.min, s.median, s.p95, s.max, s.max <= 550.0 ? "MET" : "MISSED");
  std::printf("config push, CFG RESET -> STATE line at the light (%d pushes, 8 lines)\n",
              kPushRounds);
  std::printf("  min %.1f ms  median %.1f ms  max %.1f ms  (160 ms of pauses + writes)\n", p.min,
              p.median, p.max);
  std::printf("config change right after the previous push -> end of push (one full pass pause)\n");
  std::printf("  min %.1f ms  median %.1f ms  max %.1f ms\n", l.min, l.median, l.max);

  // The bridge has to finish before its home directory is removed.
  bridge_thread.request_stop();
  bridge_thread.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
