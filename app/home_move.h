#pragma once
// "car_master --move-home OLD NEW": an upgraded board's state moved once from
// the home of older packages (OLD, in the desktop user's folder) into the
// root-only home (NEW): its ID, ID backups, Wi-Fi state, version, log and
// black box. Run by the package's postinst.
//
// OLD is a folder another user may change while this runs, so nothing there
// steers a write: every folder is opened without following a link, and
// only regular files with one name are read (a link, a hard link to another
// file, a FIFO or a folder in a file's place is refused with a line); the
// copies are new files in NEW (O_EXCL) with the mode of their kind, never
// the source's, and what NEW already holds is kept. A moved file's old name
// is removed. One line per file on standard output.
//
// 0: everything found was moved (or was there already); 1: something was
// refused or failed (the rest is moved all the same); 2: NEW is not a home
// only root can change, or a usage error.
int home_move_main(int argc, char** argv);
