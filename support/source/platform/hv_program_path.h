// hv_program_path.h - the full path of the running program file.
#pragma once
#include <stddef.h>

// Writes the path of the running program (NUL-terminated); 0, or -1 when it
// cannot be read or does not fit into outSize.
int GetProgramPath(char* out, size_t outSize);
