// hv_panel_instance.h - one control panel per run folder: the panel binds an
// abstract unix socket named after its mutex. The kernel drops the name when
// the process ends, however it ends, and no writable folder is needed.
#pragma once

// The socket name without its leading NUL: "__helvane_control_panel_mutex__",
// with the run folder's suffix when HELVN_RUNDIR redirects it (as the status
// section's name has), so panels of side-by-side tests do not meet.
int GetPanelInstanceName(char* out, unsigned outSize);

// 0 this process is the only panel (*fdOut holds the name until it ends);
// 1 another panel holds it, or the name could not be taken (*fdOut is -1).
int TakePanelInstance(int* fdOut);
