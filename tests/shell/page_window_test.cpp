// The built settings page in the real window, under Xvfb: every text it draws has its glyphs,
// the editor's choices and fields are the page's own white controls, and pictures of the window
// at its opening and its minimum size are kept for people to look at.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <regex>

#include "../desktop/gtk_test_support.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/manifest/app_assets.hpp"
#include "pellora/shell/shell.hpp"
#include "pellora/testing/processes.hpp"
#include "pellora/testing/temp_dir.hpp"

namespace pellora::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::pellora::testing::command_output;
namespace probe = desktop::testing;

// Helpers the steps below run in the page. A missing glyph is drawn as the font's empty-glyph
// box, the same for every character that has none, so each character is drawn on a canvas in
// its element's font and compared with U+0378, a code point no font holds.
constexpr const char* kPageHelpers = R"JS(
window.__report = (name, value) => window.__PELLORA_BRIDGE__.invoke('report', { name, value });
window.__frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
window.__until = async (test) => {
  while (!test()) await new Promise((r) => setTimeout(r, 20));
  await window.__frames();
};
window.__step = (name, body) =>
  body().then((value) => window.__report(name, value ?? null), (e) => window.__report(name, { error: String(e) }));
window.__glyphs = () => {
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const drawn = (ch, font, px) => {
    canvas.width = canvas.height = Math.ceil(px * 3);
    ctx.font = font;
    ctx.textBaseline = 'middle';
    ctx.fillText(ch, px * 0.5, px * 1.5);
    return canvas.toDataURL();
  };
  const shown = (el) => el.getClientRects().length > 0;
  const items = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walker.nextNode()); ) {
    const el = n.parentElement;
    if (!el || el.closest('select, script, style')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    if (range.getClientRects().length > 0) items.push([n.nodeValue, el]);
  }
  for (const el of document.querySelectorAll('select')) if (shown(el)) items.push([el.selectedOptions[0]?.text ?? '', el]);
  for (const el of document.querySelectorAll('input')) if (shown(el)) items.push([el.value, el]);
  const checked = [];
  const missing = [];
  const boxes = new Map();
  const fonts = new Set();
  for (const [text, el] of items) {
    const chars = [...new Set(text)].filter((ch) => !/[\s\p{Cc}\p{Cf}]/u.test(ch));
    if (chars.length === 0) continue;
    const s = getComputedStyle(el);
    const font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const px = parseFloat(s.fontSize);
    if (!boxes.has(font)) boxes.set(font, drawn('\u0378', font, px));
    const lacking = chars.filter((ch) => drawn(ch, font, px) === boxes.get(font));
    checked.push(text.trim());
    if (lacking.length) missing.push(`${lacking.join('')} of "${text}"`);
    fonts.add(s.fontFamily);
  }
  return { checked, missing, fonts: [...fonts] };
};
window.__rect = (sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
};
)JS";

RuntimeIntegrationStatus needs_setup(AgentId agent, std::string config_path) {
  return {agent,
          false,
          IntegrationStatusKind::NeedsSetup,
          std::move(config_path),
          "/opt/pellora-light/share/pellora-light/hooks/pellora-hook",
          "配置中未找到 Hook 命令"};
}


class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    manifest_ = manifest::build_manifest(manifest::app_asset_table());
    framework_ = desktop::make_gtk_framework();
    framework_->manage(AppRuntime::start(config_path(), load_config(config_path())));
    Subsystems subsystems;
    subsystems.get_runtime_integrations = [](const ResourceFolder&) {
      return std::vector<RuntimeIntegrationStatus>{
          needs_setup(AgentId::ClaudeCode, "~/.claude/settings.json"),
          needs_setup(AgentId::Codex, "~/.codex/config.toml"),
          needs_setup(AgentId::CursorIde, "~/.cursor/hooks.json")};
    };
    framework_->invoke_handler([this, dispatch = CommandDispatcher(std::move(subsystems))](
                                   desktop::App& app, desktop::CommandCall& call) mutable {
      if (call.name != "report") return dispatch(app, call);
      reports_[call.args.value("name", "")] = call.args.value("value", json());
      call.reply->resolve("null");
      return true;
    });
  }

  // Runs `body` (an async arrow function's body) in the page and waits for what it returns.
  json step(desktop::Window& window, const std::string& name, const std::string& body) {
    probe::run_script(window, std::string(kPageHelpers) + "window.__step('" + name +
                                  "', async () => {" + body + "})");
    EXPECT_TRUE(probe::spin_until([&] { return reports_.count(name) > 0; }, 30s)) << name;
    json value = reports_[name];
    EXPECT_FALSE(value.is_object() && value.contains("error")) << name << ": " << value.dump();
    return value;
  }

  // Grabs the window as the X server shows it, once two grabs in a row agree (the view may
  // still be putting up the page's last frame); the loop keeps serving the page meanwhile.
  std::string grab(const std::string& name) {
    const std::string path = std::string(PELLORA_TEST_OUTPUT) + "/window-" + name + ".png";
    auto done = std::async(std::launch::async, [&] {
      std::smatch id;
      const std::string info = command_output("xwininfo -name 'Pellora Light' 2>/dev/null");
      if (!std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))) return false;
      const std::string import = "import -window " + id[1].str() + " ";
      const std::string before = path + ".before.png";
      auto deadline = std::chrono::steady_clock::now() + 20s;
      command_output(import + "'" + before + "' 2>/dev/null");
      while (std::chrono::steady_clock::now() < deadline) {
        command_output(import + "'" + path + "' 2>/dev/null");
        if (command_output("compare -metric AE '" + before + "' '" + path + "' null: 2>&1") == "0")
          return std::filesystem::remove(before);
        std::filesystem::rename(path, before);
      }
      return false;
    });
    probe::spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
    EXPECT_TRUE(done.get()) << "no steady picture of the window for " << name;
    return path;
  }

  pellora::testing::TempDir home_;
  manifest::Manifest manifest_;
  std::unique_ptr<desktop::Framework> framework_;
  std::map<std::string, json> reports_;
};

// The darkest channel value (0..1) inside a part of a picture.
double darkest(const std::string& picture, int x, int y, int w, int h) {
  return std::atof(command_output("convert '" + picture + "' -crop " + std::to_string(w) + "x" +
                                  std::to_string(h) + "+" + std::to_string(x) + "+" +
                                  std::to_string(y) + " +repage -format '%[fx:minima]' info:")
                       .c_str());
}

TEST_F(PageWindowTest, EveryTextHasItsGlyphsAndTheControlsAreThePagesOwn) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    desktop::Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    // The page's own document, not the blank one before it.
    ASSERT_TRUE(
        probe::spin_until([&] { return probe::page_title(*window) == "Pellora Light"; }, 20s));

    // No agent is set up, so the page opens on the first onboarding step.
    std::vector<json> seen;
    seen.push_back(step(*window, "choose", R"(
      await __until(() => document.querySelector('.onboarding-panel .runtime-status-actions button'));
      return __glyphs();)"));
    grab("onboarding-1120x760");
    seen.push_back(step(*window, "guide", R"(
      [...document.querySelectorAll('.onboarding-panel .runtime-status-actions button')]
        .find((b) => b.textContent === '安装引导').click();
      await __until(() => document.querySelector('.setup-prompt'));
      return __glyphs();)"));
    grab("onboarding-guide-1120x760");
    seen.push_back(step(*window, "finish", R"(
      [...document.querySelectorAll('.runtime-setup .actions button')]
        .find((b) => b.textContent === '下一步').click();
      await __until(() => document.querySelector('.finish-step'));
      return __glyphs();)"));
    grab("onboarding-finish-1120x760");

    // Skipped, the ready page; the working state's pulse brings out the interval field.
    seen.push_back(step(*window, "ready", R"(
      document.querySelector('.onboarding-skip').click();
      await __until(() => !document.querySelector('.onboarding-layer') && document.querySelector('.animation-row input'));
      return { ...__glyphs(), select: __rect('.animation-row:nth-child(2) select'),
               input: __rect('.animation-row:nth-child(2) input') };)"));
    const std::string ready = grab("ready-1120x760");

    for (const auto& s : seen)
      EXPECT_EQ(s.value("missing", json::array()), json::array()) << "fonts: " << s["fonts"];
    auto checked = [&](std::size_t i) { return seen[i].value("checked", json::array()); };
    auto has = [](const json& list, const std::string& text) {
      return std::find(list.begin(), list.end(), text) != list.end();
    };
    EXPECT_TRUE(has(checked(0), "选择 Runtime")) << checked(0).dump();
    EXPECT_TRUE(has(checked(1), "Claude Code 安装引导")) << checked(1).dump();
    EXPECT_TRUE(has(checked(2), "重启并检测")) << checked(2).dump();
    for (const char* text : {"可视化灯光配置", "工作中", "呼吸", "1200", "保存"})
      EXPECT_TRUE(has(checked(3), text)) << text << " in " << checked(3).dump();

    // Inside the border and corners, the choice's left (before its text) and the field's right
    // end (where a theme draws its arrows and spinners) are plain white.
    const json& select = seen[3]["select"];
    const json& input = seen[3]["input"];
    auto at = [](const json& r, const char* key) { return static_cast<int>(r.value(key, 0.0)); };
    EXPECT_DOUBLE_EQ(darkest(ready, at(select, "left") + 3, at(select, "top") + 6, 5,
                             at(select, "bottom") - at(select, "top") - 12),
                     1.0);
    EXPECT_DOUBLE_EQ(darkest(ready, at(input, "right") - 20, at(input, "top") + 6, 17,
                             at(input, "bottom") - at(input, "top") - 12),
                     1.0);

    // At the minimum size: the ready page, then the taller guide step.
    probe::resize(*window, 900, 680);
    step(*window, "small", "await __until(() => innerWidth === 900 && innerHeight === 680);");
    grab("ready-900x680");
    const json small = step(*window, "small-guide", R"(
      [...document.querySelectorAll('.sidebar .runtime-status-actions button')]
        .find((b) => b.textContent === '安装引导').click();
      await __until(() => document.querySelector('.setup-prompt'));
      return { skip: __rect('.onboarding-skip'), card: __rect('.onboarding-card') };)");
    grab("onboarding-guide-900x680");
    // The skip button stays clear of the card.
    const json& skip = small["skip"];
    const json& card = small["card"];
    EXPECT_TRUE(skip.value("left", 0.0) >= card.value("right", 0.0) ||
                skip.value("bottom", 0.0) <= card.value("top", 0.0))
        << small.dump();
  });
}

}  // namespace
}  // namespace pellora::shell
