// hv_smtp_migration.cpp - moving the legacy outgoing-mail settings. The store's
// department and mail-channel operations are not there yet, so there is nothing
// to move into and the step succeeds without change.
#include "hv_smtp_migration.h"

int MigrateSmtpSettingsToDefaultDept(SupportStore* store, ServiceConfig* config)
{
    (void)store;
    (void)config;
    return 0;
}
