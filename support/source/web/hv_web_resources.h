/*
 * hv_web_resources.h - the page and form resources built into helvnd. The run
 * sequence refuses to start when one is missing.
 */
#ifndef HV_WEB_RESOURCES_H
#define HV_WEB_RESOURCES_H

/* Copies every built-in resource into its process-wide text; non-zero when any is
   missing (each missing one is named on standard output). */
int LoadWebResources(void);

#endif
