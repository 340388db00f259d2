// hv_malloc_tuning.cpp - the service's malloc settings (see hv_malloc_tuning.h).
#include "platform/hv_malloc_tuning.h"

#include <malloc.h>

void TuneMallocForService()
{
    // A refused setting leaves glibc's default, which is only slower.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
