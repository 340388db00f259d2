// hv_key_heap.h - keeping private keys out of crash dumps and swap.
//
// Private key parts live in OpenSSL's secure heap: a separate mapping, locked
// in memory where the system allows it and marked not to be dumped (the crash
// dump writer leaves such mappings out). What OpenSSL frees in the ordinary
// heap is wiped first, since its decoders leave key bytes behind in freed
// buffers, and RSA keys keep no cached copies of their primes (the Montgomery
// contexts made for them would otherwise hold the primes in the ordinary heap).
#pragma once

#include <stddef.h>

// Sets all of this up; call once, before OpenSSL allocates anything. 0 ready;
// -1 when a part could not be set up (OpenSSL had already allocated, or the
// secure heap could not be made) - the rest still applies.
int InitKeyHeap(void);

// The answer of the last InitKeyHeap: 1 when every part was set up.
int KeyHeapReady(void);

// The size of the secure heap InitKeyHeap makes.
size_t KeyHeapBytes(void);
