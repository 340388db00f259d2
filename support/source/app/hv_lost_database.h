// hv_lost_database.h - the start's refusal to take an empty database for a
// new installation while the ticket index beside it still holds messages.
//
// Such a database was lost or replaced (a file emptied by a failing disk or
// a restore gone wrong, a server database dropped): going on would create a
// new installation in its place, with ticket numbers that collide with the
// old ones, and the index start would then build the index anew from nothing
// and destroy the last copy of those texts. The start stops instead and
// changes neither, so that the database can be restored beside its index.
//
// It looks twice: before the first connection, at an SQLite file that is
// missing or empty (opening it writes to it), and after the database start,
// at a database of any type that holds no message.
#pragma once

class SupportStore;
struct ServiceConfig;

// 0 go on; 1 the database is lost beside a filled index: the FAIL line is
// printed and logged (and, for a system service, written to the system log), and
// the caller stops with exit code 1. store none: the SQLite file is looked at
// before it is opened; otherwise the opened database is asked for its newest
// message (a failed read is no proof, and the start goes on).
int RefuseLostDatabase(bool serviceMode, const ServiceConfig& config, SupportStore* store);
