// The logging facade: six printf-style calls, safe from any thread at any time.
// Until mylog_init succeeds, and after my_log_close, every message is dropped.
// The program writes its own backend configuration, "zlog.conf" in its home
// (mode 0644, through a temporary file and a rename), and logs to
// "log/log.log" there (mode 0644), one record per line:
//   2024-03-01 09:05:00.123 [INFO] message
// The backend rotates the log by size (log.log.1 .. log.log.7 of 8 MiB, 64
// MiB for the folder), escapes control bytes and cuts a message at 4 KiB
// (modules/logger/zlog.h).
#pragma once

#define MYLOG_PRINTF __attribute__((format(printf, 1, 2)))

void my_zlog_debug(const char* format, ...) MYLOG_PRINTF;
void my_zlog_info(const char* format, ...) MYLOG_PRINTF;
void my_zlog_notice(const char* format, ...) MYLOG_PRINTF;
void my_zlog_warn(const char* format, ...) MYLOG_PRINTF;
void my_zlog_error(const char* format, ...) MYLOG_PRINTF;
void my_zlog_fatal(const char* format, ...) MYLOG_PRINTF;

// 0 when logging is up; 1 when the configuration file could be neither kept
// nor written; 2 when the log directory, the backend or the category failed.
int mylog_init();
// Keeps a valid configuration file (an operator's edits included) and writes
// it anew when it is missing, empty, not one the backend takes, not a regular
// file of this process's user, or writable by group or others. 0, or 1 when
// it could not be written.
int logconf_create();
// Deletes a log file of more than 100 MiB and then reboots the board.
void check_and_delete_log();
// 0, or -1 (log directory), -2 (backend set-up), -3 (category).
int logprject_Init();
// Creates every missing directory of the path (not its last component); 0 or -1.
int create_log_dir_if_not_exist(const char* path);
void my_log_close();

// The configuration text for a given home (380 bytes for the default home).
const char* log_config_text();
