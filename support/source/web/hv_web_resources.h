/*
 * hv_web_resources.h - the page and form resources built into helvnd. The run
 * sequence refuses to start when one is missing.
 */
#pragma once

/* Copies every built-in resource into its process-wide text; non-zero when any is
   missing (each missing one is named on standard output). */
int LoadWebResources(void);
