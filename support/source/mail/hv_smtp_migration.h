// hv_smtp_migration.h - the one-time move of the legacy [mailsend] outgoing-mail
// settings of helvnd.cnf into the default department's mail channel.
#pragma once

class SupportStore;
struct ServiceConfig;

// 0, or -1 when the database cannot be read. The run sequence ignores the result.
// Until the department tables are reachable through the store this moves nothing.
int MigrateSmtpSettingsToDefaultDept(SupportStore* store, ServiceConfig* config);
