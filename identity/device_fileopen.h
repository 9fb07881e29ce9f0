// The device ID file "Deviceld.txt" (the seventh letter is a lower-case l), the
// version file "version.conf" and the ID backups in "deviceback", all in the
// program's home.
#pragma once

#include <ctime>

char* device_inspect();    // blocks until an ID is available
int device_id_file_init(); // always 0
// The effective device ID (the ID file's first line, else the newest
// backup's), or nullptr before device_id_file_init. Set once by it on the
// initial thread before any service thread exists, read-only afterwards (the
// model lookup cuts the line end, CR and LF, in place first).
char* device_id_function();
// The version text (first line, line feed kept), or nullptr. Heartbeat thread
// only; valid until the next call.
char* program_version();
char* read_device_back_fail();  // first line of the newest backup, or nullptr

// Seconds of the "%Y%m%d%H%M" text after the last point of a backup name, or 0.
time_t extract_timestamp(const char* filename);
// Name (in a static buffer) of the newest backup in the directory, or nullptr.
const char* find_latest_file(const char* directory);
// Full path (malloc'ed; the caller frees it) of the newest backup, or nullptr.
char* device_changename_back_fail();
