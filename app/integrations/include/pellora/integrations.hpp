#pragma once
// Agent integrations: where the agents keep their hook configuration and the app its forwarder,
// the per-agent report of whether the forwarder is hooked in, and the start-up rewrite of legacy
// hook commands. Depends on the core only; no GUI.

#include "pellora/integrations/migrate.hpp"
#include "pellora/integrations/path_text.hpp"
#include "pellora/integrations/paths.hpp"
#include "pellora/integrations/report.hpp"
