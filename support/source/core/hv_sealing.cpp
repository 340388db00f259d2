// hv_sealing.cpp - sealing of stored secrets (placeholder until filled in).
#include "hv_sealing.h"

int SealSecret(TextBuffer*) { return 1; }
int OpenSealedSecret(TextBuffer*) { return 1; }
int Base32DecodeInPlace(TextBuffer*) { return 0; }
int LoadSealKeyFile(const char*, char* message, size_t messageSize)
{
    if (message && messageSize) message[0] = 0;
    return 1;
}
int LoadSealKeyForDataFolder(const char*, char* message, size_t messageSize)
{
    if (message && messageSize) message[0] = 0;
    return 0;
}
void SetSealKey(const unsigned char*) {}
void ResetSealKeyToDefault(void) {}
int SealKeyIsDefault(void) { return 1; }
