#pragma once
// hv_service_program.h - finds the service program the firewall rules are
// judged against: the one the installed unit starts, else helvnd beside the
// control panel.

#include <cstdint>

// The unit's ExecStart program into out (capacity bytes): 1 found and
// non-empty, 0 no unit installed, -1 any other failure (out empty).
int ReadServiceProgramPath(char* out, int32_t capacity);

// path (size bytes): 1 the installed unit's program, 2 helvnd beside the
// panel, 0 none (path empty). installed: 1, 0, or -1 when it cannot be told.
int LocateServiceProgram(char* path, int32_t size, int32_t* installed);
