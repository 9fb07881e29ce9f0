// Our log backend. It offers the four calls the facade uses and reads the
// configuration file the facade writes, honouring the subset that file uses:
//   [global]   default format, file perms (octal); other keys are accepted
//   [formats]  name = "pattern" with %d(strftime, plus %ms), %V, %v, %m, %n,
//              %c, %p, %F, %U, %L, %%, and width/left-justify modifiers (%-6V)
//   [rules]    category.selector  "path"[, size][; format]
//              selector "*" (every level) or a level name (that level and up).
//
// Every rule's file rotates by size: when a record would take it past its
// size, "path" becomes "path.1", "path.1" becomes "path.2" and so on, the
// oldest beyond the count is dropped, and the record opens a new "path". The
// size field gives size and count as "8MB * 7" (units K, KB, M, MB, G, GB, all
// of 1024; the count is the number of older files kept). A field that names
// no size, such as "30D", or none at all, means 8 MiB * 7: the file being
// written and seven older ones, 64 MiB at most for the folder.
// Records never straddle two files, and a file that cannot be rotated takes
// no more records (they are dropped) rather than grow past its size. A file
// already past its size when opened (an older version's log, or a size
// lowered since) is rotated like any full file at its first rotation, with a
// NOTICE record saying so at the head of the new file. The older files keep
// their bound, count times the size: those the kept file leaves no room for
// go, oldest first, and a file larger than all of them may hold keeps only
// its newest records (a copy, once).
// Log files get the "file perms" mode, plus the bits of zlog_file_perms_add,
// from the process itself (fchmod on the open descriptor), whatever the umask
// or an older file's mode. A rule that names no regular file (a device such
// as /dev/null, a pipe) writes there without rotation and leaves its mode
// alone.
//
// The message of a record (%m) is its printf text with control bytes (below
// 0x20, and 0x7f) written as visible escapes ("\n", "\r", "\t", "\x1b"), so
// that a record is always one line and outside text cannot start a record of
// its own; line feeds and carriage returns that end the text are dropped, as
// the record ends its own line. A message holds at most 4096 bytes after
// escaping: a longer one is cut there, on a character boundary, and ends in
// the mark "…[cut N bytes]", N the bytes of printf text left out.
//
// Every record is formatted into one buffer and written with one write() on
// an O_APPEND descriptor under a lock, so lines stay whole across threads and
// across rotation.
#pragma once

#include <cstdarg>
#include <cstddef>

struct zlog_category_t;

enum zlog_level {
  ZLOG_LEVEL_DEBUG = 20,
  ZLOG_LEVEL_INFO = 40,
  ZLOG_LEVEL_NOTICE = 60,
  ZLOG_LEVEL_WARN = 80,
  ZLOG_LEVEL_ERROR = 100,
  ZLOG_LEVEL_FATAL = 120,
};

// 0 on success, -1 when the file cannot be read or holds an error, or a
// rule's file cannot be opened.
int zlog_init(const char* config_path);
// 0 when a configuration text (len bytes) is one zlog_init would take and a
// rule of it names the category; -1 otherwise. Opens no file.
int zlog_conf_check(const char* text, size_t len, const char* category);
// The category's handle, or nullptr when no rule names it (or no init).
zlog_category_t* zlog_get_category(const char* name);
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen,
           long line, int level, const char* format, va_list args);
void zlog_fini(void);
// Mode bits (of 0777) that every log file gets on top of the configuration's
// "file perms", from the next zlog_init on; none until called. The facade's
// configuration text is fixed, and its log owes read access to other users.
void zlog_file_perms_add(int bits);
