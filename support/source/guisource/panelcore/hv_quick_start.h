// hv_quick_start.h - what the Quick Start model offers beside its PanelModel
// operations (declared with the model's Quick Start fields).
#pragma once

// 1 when path is a full path (it begins with "/"), else 0 (also for none).
// The name is kept from the settings' Windows origin, where a drive letter
// or a share began a full path.
int IsAbsoluteWindowsPath(const char* path);
