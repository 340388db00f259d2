// hv_scrub_table.cpp - crash-scrub table (placeholder until filled in).
#include "hv_scrub_table.h"

void InitScrubTable(void) {}
void RegisterScrubBuffer(void*, int) {}
void UnregisterScrubBuffer(const void*) {}
int ScrubSecretsOnCrash(CrashCallbackInfo*) { return HV_SCRUB_NEXT_STAGE; }
void WipeScrubbedSecret(TextBuffer*) {}
void WipeKeyPassphraseSecret(ServiceConfig*) {}
