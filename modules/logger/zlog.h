// Our log backend. It offers the four calls the facade uses and reads the
// configuration file the facade writes, honouring the subset that file uses:
//   [global]   default format, file perms (octal); other keys are accepted
//   [formats]  name = "pattern" with %d(strftime, plus %ms), %V, %v, %m, %n,
//              %c, %p, %F, %U, %L, %%, and width/left-justify modifiers (%-6V)
//   [rules]    category.selector  "path"[, size][; format]
//              selector "*" (every level) or a level name (that level and up);
//              the size field (such as "30D") is accepted and does nothing.
// Every record is formatted into one buffer and written with one write() on
// an O_APPEND descriptor under a lock, so lines stay whole across threads.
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

// 0 on success, -1 when the file cannot be read or holds an error.
int zlog_init(const char* config_path);
// The category's handle, or nullptr when no rule names it (or no init).
zlog_category_t* zlog_get_category(const char* name);
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen,
           long line, int level, const char* format, va_list args);
void zlog_fini(void);
