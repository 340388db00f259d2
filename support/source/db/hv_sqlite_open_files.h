// hv_sqlite_open_files.h - the SQLite database files this process has open,
// and descriptors of them that must stay open as long as they are.
//
// SQLite locks its database file with POSIX record locks, which belong to the
// process and the file: closing any descriptor of that file in the process
// drops every one of them, while a connection still counts on them. A
// descriptor that other code opens on a database file (the service's claim,
// an flock on the file itself) is therefore handed over here and closed only
// once no SQLite connection of this process has that file open.
//
// Files are told apart by device and inode, so a symbolic link or another
// name reaches the same entry. Every function is thread-safe.
#pragma once

#include <sys/types.h>

// The SQLite back end's bookkeeping of its connections' files.
void NoteSQLiteFileOpened(dev_t device, ino_t inode);
void NoteSQLiteFileClosed(dev_t device, ino_t inode);

// Number of SQLite connections of this process that have the file open.
int SQLiteConnectionsOnFile(dev_t device, ino_t inode);

// Takes over `fd`, a descriptor of a database file (or of any file): closed
// at once when no SQLite connection of this process has that file open, else
// when the last one closes.
void CloseWhenNoSQLiteConnection(int fd);
