// hv_smtp_migration.h - the one-time move of the legacy [mailsend] outgoing-mail
// settings of helvnd.cnf into the default department's mail channel.
#pragma once

class SupportStore;
struct ServiceConfig;

// Runs at start on the main store, after the schema check and before the
// configuration cache is loaded.  The default department is the first active
// one in display order; its channel is filled only while it has no sending
// settings, under the configuration-edit lock, with the password sealed.
// 1 moved; 0 nothing to move (no legacy server, no active department or
// channel, or the channel is configured already); -1 not done, the next start
// tries again (every outcome but 1 and the plain "nothing to move" logs an
// AUDIT line).  The run sequence ignores the result.
int MigrateSmtpSettingsToDefaultDept(SupportStore* store, ServiceConfig* config);
