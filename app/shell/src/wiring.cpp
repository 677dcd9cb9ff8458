#include "wiring.hpp"

namespace pellora::shell {

// A subsystem joins here once it is part of the build; until then its step and command are
// not offered.
Subsystems linked_subsystems() {
  Subsystems s;
  return s;
}

Facilities linked_facilities() {
  Facilities f;
  return f;
}

}  // namespace pellora::shell
