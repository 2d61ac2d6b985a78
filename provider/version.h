// The module's file version, fixed at build time; the information document
// reports it as "major,minor,build,revision".
#pragma once

constexpr int YL_module_version_major = 5;
constexpr int YL_module_version_minor = 2;
constexpr int YL_module_version_build = 0;
constexpr int YL_module_version_revision = 151;
