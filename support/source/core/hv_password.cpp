// hv_password.cpp - salted password digests (placeholder until filled in).
#include "hv_password.h"

int HashPassword(char* buffer, int) { if (buffer) buffer[0] = 0; return 0; }
int HashPasswordTo(const void*, int, char* digestOut) { if (digestOut) digestOut[0] = 0; return 0; }
int VerifyPassword(const void*, int, const char*) { return 0; }
