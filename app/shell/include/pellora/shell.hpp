#pragma once
// The desktop shell: start-up order, setup step, tray and window handlers, command dispatcher.

#include "pellora/shell/shell.hpp"
#include "pellora/shell/subsystems.hpp"
