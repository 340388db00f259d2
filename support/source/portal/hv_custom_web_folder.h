// hv_custom_web_folder.h - the organisation's own web files ("www" in the data
// folder, served at /custom/). Created when missing and held open for the
// process without following links, like the knowledge sources folder.
#pragma once

#include "core/hv_knowledge_folder.h"

// Once per process: creates and holds the folder. 0 held, 1 not available
// (/custom/ then answers 404). The message (582 bytes, or none) is for the log.
int PrepareCustomWebFolder(char* message);
// The held folder (handle -1 while not held).
const HeldFolder* GetCustomWebFolder(void);
