#pragma once
// The subsystems and facilities linked into this build of pellora-light.

#include "pellora/shell/shell.hpp"

namespace pellora::shell {
Subsystems linked_subsystems();
Facilities linked_facilities();
}  // namespace pellora::shell
