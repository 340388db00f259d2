// hv_scrub_table.h - memory areas overwritten before a crash report is made.
//
// Secrets the service holds in plain text (the opened database password, the
// outgoing-mail password, the HTTPS key pass phrase) are registered here; the
// crash handler calls ScrubSecretsOnCrash at its prepare stage, before any dump
// is written, and every registered area becomes 'X' bytes.  The table holds 32
// areas; an area must stay valid while it is registered, so owners call
// UnregisterScrubBuffer before they release it.
#pragma once

struct TextBuffer;
struct ServiceConfig;
// The crash handler's callback record; its layout begins with the record size
// and the stage (two 32-bit integers), which is all the scrub reads.
struct CrashCallbackInfo;

// Slots in the table.
#define HV_SCRUB_SLOTS 32
// Longest area that is overwritten; longer ones are left untouched.
#define HV_SCRUB_MAX_LENGTH 65535
// Stage of the crash callback at which the scrub runs, and its answer.
#define HV_SCRUB_STAGE_PREPARE 10
#define HV_SCRUB_NEXT_STAGE    2

// Makes sure the table's lock exists; safe from any thread at any time.
void InitScrubTable(void);

// Adds an area, or sets the new length of an entry with the same pointer.  A
// null pointer or a length below 1 is ignored; with 32 entries a new area is
// not registered.
void RegisterScrubBuffer(void* pointer, int length);

// Removes the entry with this pointer, if any (the area keeps its bytes).
void UnregisterScrubBuffer(const void* pointer);

// The crash callback: at the prepare stage (10) overwrites every registered
// area of 1 to 65,535 bytes with 'X'.  Takes no lock.  Always returns 2.
int ScrubSecretsOnCrash(CrashCallbackInfo* info);

// Overwrites a secret text's bytes with zeros (its length stays) and removes it
// from the table.  Nothing for an empty text.
void WipeScrubbedSecret(TextBuffer* secret);

// WipeScrubbedSecret on the HTTPS key pass phrase of the configuration record;
// called after the web server has loaded the private key.  Harmless to repeat.
void WipeKeyPassphraseSecret(ServiceConfig* config);
