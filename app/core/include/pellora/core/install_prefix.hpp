#pragma once
// The install prefix of the running program: the folder holding bin/pellora-light and
// share/pellora-light.

#include <filesystem>

#include "pellora/core/result.hpp"

namespace pellora {

// Found once per process (the first call, which `main` makes before anything else). A `bin` that
// is a link to a folder elsewhere (a dotfiles folder) is not resolved, since the resources stay
// beside the link: the candidates are the path the program was started by, where it names one
// (as the autostart entry and the desktop file do), and the install prefix the build was
// configured with, each where its bin/pellora-light is the running program. The first of them
// that holds share/pellora-light, or what a cut-off update left there, wins, else the first;
// without either, the folder above the one that holds the resolved program.
Result<std::filesystem::path> running_install_prefix();

}  // namespace pellora
