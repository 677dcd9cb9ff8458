#pragma once
// The application manifest: identity, window "main", security, packaging, updater entry, package
// information, default window icon, asset table and permission grant, all fixed at build time.

#include "pellora/manifest/assets.hpp"
#include "pellora/manifest/grant.hpp"
#include "pellora/manifest/manifest.hpp"
