// The small state files of a fleet update in the cache folder
// (services/fleet_update.h lists them), shared by the controller and the
// installer. Every write is a whole file: a temporary one, synced, then
// renamed into place, so a reader (or a power cut) never sees half of one.
#pragma once

#include <string>

#include "common/c_handles.h"

// The whole file when it exists and has at most max_bytes.
bool update_read_file(const std::string& path, long long max_bytes, std::string& out);
bool update_write_file(const std::string& path, const std::string& text);  // mode 0600

struct update_pending {
  bool valid = false;
  std::string next;  // the version being installed
  std::string prev;  // the version to go back to
};
update_pending update_read_pending();

// While dpkg installs a version, the "installing" mark names it: a mark left
// behind is an install cut off inside dpkg. The version, or "" when none is
// marked.
std::string update_install_mark();

// The installer holds an exclusive lock on "installer.lock" while it runs:
// its lock_installer() gives the open file (empty when another holds it),
// installer_alive() tells whether one does, without waiting.
fd_handle update_lock_installer();
bool update_installer_alive();

bool update_version_failed(const std::string& version);
void update_record_failed(const std::string& version);
