// Changing the device ID (message 2002): the old ID file is kept as a dated
// backup, the new ID written, and the board reboots.
#pragma once

int device_changename_back(const char* date, const char* id);  // 0, or -1
