// Changing the device ID (message 2002): the old ID file is kept as a dated
// backup in "deviceback", the new ID written, and the board reboots. Runs on
// the request worker and touches only files.
//
// The ID file is never missing on the way: the new ID is written beside it
// and flushed first, then the backup made (a second name for the old file,
// or a copy on another file system), then the new file renamed over the old
// one. A step that fails undoes the ones before it, so the vehicle stays as
// it was (a full disk refuses the change at the first step) and a later
// change works once there is room.
#pragma once

// date: exactly twelve digits ("%Y%m%d%H%M"); id: 1 to 14 digits. Anything
// else is refused with a warning before any file is touched. 0 when the change
// was made and the reboot requested, or when there is no ID file to change;
// -1 when a step failed.
int device_changename_back(const char* date, const char* id);

bool file_exists(const char* path);
int create_directory_if_not_exists(const char* path);  // with its parents, mode 0755; 0 or -1
// Moves source to directory/name, replacing a file of that name; across file
// systems by copy (flushed to disk) and delete. 0 or -1.
int rename_and_move_file(const char* source, const char* name, const char* directory);
int copy_file(const char* source, const char* target);  // flushed to disk; 0 or -1
// Writes the ID (no line feed) beside path and renames it over path, so that
// a crash leaves the old file or the whole new one, then asks for the
// reboot. 0 or -1.
int write_device_id(const char* path, const char* id);
