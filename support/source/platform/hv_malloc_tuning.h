// hv_malloc_tuning.h - how the service's malloc keeps memory between requests.
//
// By default glibc gives threads their own arenas (up to eight per core), maps
// blocks above a threshold of its own and returns the top of a heap to the
// system as soon as more than 128 KiB lie free there. The web server serves each
// request on whichever of its request threads is free, so a request mostly lands
// in an arena whose memory went back to the system since its thread last ran,
// and it faults every page it touches in anew; on a virtual machine that costs
// more than the page's own work. Tuned, the memory a request frees is warm for
// the next one, whichever thread serves it, and the process needs less in all.
#pragma once

// One arena for all threads; blocks below 32 MiB from the heap, and up to
// 64 MiB of free heap kept (glibc's own limits for its adaptive thresholds).
// Affects threads that have not yet allocated, so it is called before the
// request and worker threads start; calling it again is harmless.
void TuneMallocForService();
