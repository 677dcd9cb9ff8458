#pragma once
// Runs the real desktop layer for one test: the body runs on the GTK main thread once the loop
// is up, spins the loop while it waits, and the app ends when it returns.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "pellora/platform/desktop/framework.hpp"
#include "pellora/platform/desktop/testing.hpp"

namespace pellora::testing {
namespace probe = ::pellora::desktop::testing;

inline int run_real_app(desktop::Framework& framework, const manifest::Manifest& manifest,
                        std::function<void(desktop::App&)> body) {
  struct Ctx {
    desktop::App* app;
    std::function<void(desktop::App&)> body;
  };
  auto ctx = std::make_shared<Ctx>(Ctx{nullptr, std::move(body)});
  framework.setup([ctx](desktop::App& app) -> Result<void> {
    ctx->app = &app;
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Ctx*>(p);
          c->body(*c->app);
          c->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        ctx.get());
    return {};
  });
  auto ran = framework.run(manifest);
  EXPECT_TRUE(ran.ok());
  return ran ? ran.value() : -1;
}

}  // namespace pellora::testing
