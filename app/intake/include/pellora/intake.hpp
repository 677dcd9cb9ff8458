#pragma once
// Agent event intake: the local HTTP interface on 127.0.0.1:3218 (status, configuration, device
// and hook routes), the per-agent hook payload mappers, and the Codex session-log watcher.

#include "pellora/intake/device_library_routes.hpp"
#include "pellora/intake/device_routes.hpp"
#include "pellora/intake/hook_mappers.hpp"
#include "pellora/intake/http_server.hpp"
#include "pellora/intake/rollout_watcher.hpp"
