// The logging facade: six printf-style calls, safe from any thread at any time.
// Until mylog_init succeeds, and after my_log_close, every message is dropped.
// The program writes its own backend configuration, "zlog.conf" in its home,
// and logs to "log/log.log" there, one record per line:
//   2024-03-01 09:05:00.123 [INFO] message
#pragma once

#define MYLOG_PRINTF __attribute__((format(printf, 1, 2)))

void my_zlog_debug(const char* format, ...) MYLOG_PRINTF;
void my_zlog_info(const char* format, ...) MYLOG_PRINTF;
void my_zlog_notice(const char* format, ...) MYLOG_PRINTF;
void my_zlog_warn(const char* format, ...) MYLOG_PRINTF;
void my_zlog_error(const char* format, ...) MYLOG_PRINTF;
void my_zlog_fatal(const char* format, ...) MYLOG_PRINTF;

// 0 when logging is up; 1 when the configuration file could be neither found
// nor created; 2 when the log directory, the backend or the category failed.
int mylog_init();
// 0, or 1 when the missing configuration file could not be created.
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
