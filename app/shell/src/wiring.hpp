#pragma once
// The subsystems and facilities linked into this build of pellora-light.

#include "pellora/shell/shell.hpp"

namespace pellora::shell {
Subsystems linked_subsystems();
Facilities linked_facilities();
// Before anything else at start: completes or undoes an update install that was cut off in the
// running program's prefix (starting the new program when that put it in place), and says on
// standard error when the prefix still lacks the resource folder.
void recover_install_prefix();
}  // namespace pellora::shell
