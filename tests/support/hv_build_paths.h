// hv_build_paths.h - where the checkout, the build folder and the programs
// under test are, for every test program (the test build includes it first).
// The paths live in one source the build folder generates
// (tests/hv_build_paths.cpp there), never on a test's compile line: the
// compiled tests then hold no path, and the compiler cache serves them to any
// other checkout of the same sources (CI's fresh clone, a worktree).
#pragma once

#ifdef __cplusplus
namespace hvtest::build_paths {
extern const char kSourceDir[];  // the checkout
extern const char kBinaryDir[];  // the build folder
extern const char kHelvnd[];     // the programs, empty when this build has none
extern const char kHelvngui[];
extern const char kFaultpost[];
extern const char kFaultpostStub[];
extern const char kWerbridge[];
extern const char kWerhost[];
extern const char kWerhostProgram[];
extern const char kKeyCrashProgram[];
extern const char kPanelShots[];  // where the panel's screenshots are kept
extern const char kPanelCoreFixtures[];
}  // namespace hvtest::build_paths

// A program's own definition (a benchmark's compile line) stands.
#ifndef HV_SOURCE_DIR
#define HV_SOURCE_DIR (::hvtest::build_paths::kSourceDir)
#endif
#ifndef HV_BINARY_DIR
#define HV_BINARY_DIR (::hvtest::build_paths::kBinaryDir)
#endif
#ifndef HELVND_PATH
#define HELVND_PATH (::hvtest::build_paths::kHelvnd)
#endif
#ifndef HELVNGUI_PATH
#define HELVNGUI_PATH (::hvtest::build_paths::kHelvngui)
#endif
#ifndef FAULTPOST_PATH
#define FAULTPOST_PATH (::hvtest::build_paths::kFaultpost)
#endif
#ifndef FAULTPOST_STUB
#define FAULTPOST_STUB (::hvtest::build_paths::kFaultpostStub)
#endif
#ifndef WERBRIDGE_PATH
#define WERBRIDGE_PATH (::hvtest::build_paths::kWerbridge)
#endif
#ifndef WERHOST_PATH
#define WERHOST_PATH (::hvtest::build_paths::kWerhost)
#endif
#ifndef WERHOST_PROGRAM
#define WERHOST_PROGRAM (::hvtest::build_paths::kWerhostProgram)
#endif
#ifndef KEY_CRASH_PROGRAM
#define KEY_CRASH_PROGRAM (::hvtest::build_paths::kKeyCrashProgram)
#endif
#ifndef HV_PANEL_SHOTS
#define HV_PANEL_SHOTS (::hvtest::build_paths::kPanelShots)
#endif
#ifndef HV_FIXTURE_DIR
#define HV_FIXTURE_DIR (::hvtest::build_paths::kPanelCoreFixtures)
#endif
#endif
