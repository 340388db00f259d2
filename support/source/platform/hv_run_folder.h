// hv_run_folder.h - where helvnd keeps the files it shares with other processes
// on this machine (the stop event, the configuration-edit lock). The folder is
// /run/helvane unless HELVN_RUNDIR names another one (tests redirect it).
#pragma once
#include <stddef.h>

// Longest run folder path accepted; a longer HELVN_RUNDIR is refused.
#define HV_RUN_FOLDER_MAX 390

// Writes the run folder path (no trailing '/') into out; returns 0, or -1 when
// it does not fit into outSize.
int GetRunFolder(char* out, size_t outSize);

// Writes "<run folder>/<name>" into out; 0, or -1 when it does not fit.
int BuildRunFolderPath(const char* name, char* out, size_t outSize);

// Creates the run folder (and missing parents) when it is missing, mode 0755;
// 0 when it exists afterwards, -1 otherwise.
int EnsureRunFolder(void);
