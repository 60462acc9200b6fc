// The updater's side of the virtual-machine cluster (the HVS package's
// "GuestHost"): whether this host runs in a cluster, whether the new system
// stays compatible with the other hosts, and the preparation of the cluster
// before the update and its rollback afterwards. The cluster logic itself is
// in the package's tools; this module only runs them and reads their answers.
#pragma once

#include <cstdint>

// Files and programs of the cluster package.
constexpr const char* CCC_INFO_CONF = "/usr/orva/etc/ccc/cccinfo.conf";
constexpr const char* CCC_INCOMPATIBLE_UPGRADING = "/usr/orva/etc/ccc/incompatible.upgrading";
constexpr const char* CCC_FORCE_INCOMPATIBLE = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char* CCC_COMPATIBLE_OVERRIDE = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr const char* CCC_TOOL = "/var/packages/GuestHost/target/bin/orvaccctool";
constexpr const char* CCC_PREPARE_SYSTEM = "/usr/orva/bin/orvacccupgradeprepare";
constexpr const char* CCC_PREPARE_PACKAGE = "/var/packages/GuestHost/target/bin/orvacccupgradeprepare";
constexpr const char* CCC_GUEST_TOOL = "/var/packages/GuestHost/target/bin/orvacccguest";

// Oldest system that the cluster accepts next to the new one, unless the
// override file names another.
constexpr int32_t CCC_COMPATIBLE_BUILD = 23527;
constexpr int32_t CCC_COMPATIBLE_FIX = 0;

// 1 when the cluster runs on this host ("runccc" is "yes"), else 0.
int CCCIsRunning();
// 1 when the cluster is already in an incompatible upgrade, else 0.
int CCCIsIncompatibleUpgrading();

// Build and fix number of the installed system; 0 or -1.
int CCCGetSystemBuild(int32_t* build, int32_t* fix);
// The compatibility threshold (build, fix number); 0 or -1.
int CCCGetCompatibleVersion(int32_t* build, int32_t* fix);
// 0 compatible, 2 incompatible, 1 the numbers could not be read.
int CCCCheckVersionCompatible();

// 0 nothing blocks; 1 the cluster is not healthy; 2 guests still run; -1 error.
int CCCUpgradeHardCheck();
// 0 nothing to tell; 1 the cluster will be incompatible after the update; -1 error.
int CCCUpgradeSoftCheck();
// 0 nothing needed or prepared; 1 already in an incompatible upgrade; -1 the
// cluster size or version check failed; 4 no preparation program or it could
// not be run; other positive values: the preparation program's exit code.
int CCCUpgradePrepare();
// 0 done; -1 the cluster tool is missing or could not be run.
int CCCUpgradePrepareRollback();

// The exit code that a result of CCCUpgradePrepare ends the update with:
// 0 and 1 give 0, 2 gives 56, 3 gives 58, everything else 57.
int CCCUpgradePrepareExitCode(int prepareResult);
