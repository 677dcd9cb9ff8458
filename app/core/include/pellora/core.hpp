#pragma once
// The status core: agents and states, the shared records and their JSON forms, the animation
// rules, the runtime state, the configuration file, time texts and fatal faults.

#include "pellora/core/agent.hpp"
#include "pellora/core/animation.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/glob.hpp"
#include "pellora/core/json.hpp"
#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/core/time.hpp"
