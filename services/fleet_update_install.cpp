// The update unit's program, "car_master --update-install". It runs in
// car-master-update.service, outside the controller's own service: the
// package's postinst restarts car-master.service (its ExecStopPost puts the
// vehicle at rest as on every stop), and this process goes on to watch the
// new version come up.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/c_handles.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "services/fleet_update.h"
#include "services/fleet_update_files.h"

namespace {

void say(const std::string& line) { std::printf("car-master-update: %s\n", line.c_str()); }

// While dpkg runs, the "installing" mark says so: an installer killed
// inside dpkg leaves it, and the next start of either unit finishes the
// install.
bool dpkg_install(const std::string& version) {
  const std::string deb = update_dir_path(update_package_name(version));
  update_write_file(update_dir_path("installing"), version + "\n");
  // --force-confold: an operator's settings file is kept without a question,
  // as nobody is there to answer one.
  const child_result r = process_run({"dpkg", "--force-confold", "-i", deb}, child_output::inherit, 0, false, {},
                                     c_update_dpkg_deadline);
  ::unlink(update_dir_path("installing").c_str());
  return r.exited_ok();
}

int number_in(const char* name) {
  std::string text;
  update_read_file(update_dir_path(name), 64, text);
  return std::atoi(text.c_str());
}

bool marked(const char* name, const std::string& version) {
  std::string text;
  return update_read_file(update_dir_path(name), 4096, text) && text == version + "\n";
}

long whole_seconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Waits for the new version's marks, waking on the files its controller
// writes (inotify), never on a timer: connected within the health window,
// then heartbeats for the stable window without a restart that was not a
// stop. "" when healthy, else the reason.
std::string wait_for_health(int inotify_fd, const std::string& version) {
  const auto connect_window = update_health_window();
  const auto stable_window = update_stable_window();
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + connect_window;
  bool beating = false;
  for (;;) {
    if (marked("healthy", version)) return "";
    const int starts = number_in("starts");
    if (starts >= 2 && number_in("stops") != starts - 1)
      return "it restarted " + std::to_string(whole_seconds(std::chrono::steady_clock::now() - started)) +
             " s into its trial without being stopped (start " + std::to_string(starts) +
             ": a crash, a kill or a power cut)";
    if (starts >= c_update_trial_starts_max)
      return "it started " + std::to_string(starts) + " times without becoming healthy";
    if (!beating && marked("beating", version)) {
      // Connected: now the stable window, with room for a reconnect in it.
      beating = true;
      deadline = std::chrono::steady_clock::now() + stable_window + connect_window;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    pollfd p{inotify_fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (::poll(&p, 1, ms) > 0) {
      char events[4096];
      while (::read(inotify_fd, events, sizeof events) > 0) {
      }
    }
  }
  if (!beating)
    return "not connected within " + std::to_string(whole_seconds(connect_window)) +
           " s (no broker connection and heartbeat)";
  return "not healthy within " + std::to_string(whole_seconds(stable_window + connect_window)) +
         " s of connecting (heartbeats did not flow for " + std::to_string(whole_seconds(stable_window)) + " s)";
}

void clear_trial_files() {
  for (const char* name : {"starts", "stops", "beating", "healthy"}) ::unlink(update_dir_path(name).c_str());
}

// A rollback's own install cut off inside dpkg: its pending record went
// before it, so only the install mark tells. The old version is installed
// again, which finishes what dpkg had begun; the outcome is still the
// rollback's (status 1).
int finish_cut_rollback(const std::string& version) {
  const fd_handle lock = update_lock_installer();
  if (!lock) {
    say("another installer is at work");
    return 1;
  }
  if (std::string why = update_check_cached(version); !why.empty()) {
    say("the package of " + version + " for the rollback does not verify (" + why + "); nothing installed");
    ::unlink(update_dir_path("installing").c_str());
    return 1;
  }
  say("finishing the rollback's install of " + version);
  if (!dpkg_install(version)) say("dpkg could not reinstall " + version);
  return 1;
}

}  // namespace

int update_install_run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  process_env_init();
  const update_pending pending = update_read_pending();
  if (!pending.valid) {
    if (const std::string cut = update_install_mark(); !cut.empty()) return finish_cut_rollback(cut);
    say("nothing pending");
    return 0;
  }
  const std::string& next = pending.next;
  const std::string& prev = pending.prev;
  const fd_handle lock = update_lock_installer();
  if (!lock) {
    say("another installer is at work");
    return 1;
  }
  // The version already in place: an installer before this one was cut off
  // during the trial, and this one takes the trial over (the new version's
  // starts so far still count). One cut off inside dpkg left its mark: the
  // install is run again, which finishes what dpkg had begun.
  const bool cut_in_dpkg = !update_install_mark().empty();
  const bool resuming = !cut_in_dpkg && update_running_version() == next;
  // Checked once more: the files waited in the cache since the controller
  // checked them.
  if (std::string why = update_check_cached(prev); !why.empty()) {
    say("the package of " + prev + " for the rollback does not verify (" + why + "); nothing installed");
    ::unlink(update_dir_path("pending").c_str());
    return 1;
  }
  if (std::string why = update_check_cached(next); !why.empty()) {
    say("the package of " + next + " does not verify (" + why + "); nothing installed");
    ::unlink(update_dir_path("pending").c_str());
    return 1;
  }
  if (!resuming) {
    clear_trial_files();
    update_write_file(update_dir_path("starts"), "0\n");
  }
  // Watching before the install, so no mark written meanwhile is missed.
  const fd_handle watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), car_settings_get().update_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    say("cannot watch " + car_settings_get().update_dir + "; nothing installed");
    ::unlink(update_dir_path("pending").c_str());
    return 1;
  }

  std::string why;
  if (resuming) {
    say("resuming the trial of " + next + " (rollback to " + prev + " ready)");
    why = wait_for_health(watch.get(), next);
  } else if (say((cut_in_dpkg ? "finishing the install of " : "installing ") + next + " (rollback to " + prev +
                 " ready)");
             !dpkg_install(next)) {
    why = "dpkg could not install it";
  } else {
    why = wait_for_health(watch.get(), next);
  }
  if (why.empty()) {
    ::unlink(update_dir_path("pending").c_str());
    clear_trial_files();
    // Kept: the floor for the versions a server may name from now on.
    update_write_file(update_dir_path("newest"), next + "\n");
    // The cache keeps the running version's package: the next rollback's.
    const std::string old_deb = update_dir_path(update_package_name(prev));
    ::unlink(old_deb.c_str());
    ::unlink((old_deb + ".sig").c_str());
    say(next + " is healthy and kept");
    return 0;
  }

  // Recorded before the old package goes in: its controller starts during
  // that install and must find the note, and no trial of its own.
  say(next + " is rolled back: " + why);
  update_record_failed(next);
  update_write_file(update_dir_path("rolled-back"), next + "\n" + why + "\n");
  ::unlink(update_dir_path("pending").c_str());
  clear_trial_files();
  if (!dpkg_install(prev)) say("dpkg could not reinstall " + prev);
  const std::string new_deb = update_dir_path(update_package_name(next));
  ::unlink(new_deb.c_str());
  ::unlink((new_deb + ".sig").c_str());
  return 1;
}
