/*
 * hv_form_guard.h - the signing key of the public request form. Drawn once at
 * start from the system random source; while it is not ready every public form
 * submission is refused.
 */
#pragma once

#include <stddef.h>

enum {
    HV_FORM_GUARD_KEY_BYTES = 32
};

/* 1 when the key was drawn (and the ready flag set); 0 with the key zeroed. */
int InitFormGuardKey(void);
int FormGuardKeyReady(void);
/* The key, or none while it is not ready. */
const unsigned char* FormGuardKey(void);
