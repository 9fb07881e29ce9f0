/*
 * Finds one of the page's files, whose bytes are built into the program, by its exact path.
 */
#include "console/console_page.h"

#include <cstring>

namespace {

// Each .inc is the file's bytes as a list of numbers, made at build time.
constexpr unsigned char c_index_html[] = {
#include "index.html.inc"
};
constexpr unsigned char c_console_js[] = {
#include "console.js.inc"
};
constexpr unsigned char c_console_css[] = {
#include "console.css.inc"
};

// "/" and "/index.html" share one array. sizeof gives the file's size, as the array holds its
// bytes and nothing more, so data is not a C string.
constexpr page_file c_files[] = {
    {"/", "text/html; charset=utf-8", c_index_html, sizeof c_index_html},
    {"/index.html", "text/html; charset=utf-8", c_index_html, sizeof c_index_html},
    {"/console.js", "text/javascript; charset=utf-8", c_console_js, sizeof c_console_js},
    {"/console.css", "text/css; charset=utf-8", c_console_css, sizeof c_console_css},
};

}  // namespace

const page_file* page_file_at(const char* path) {
  for (const page_file& f : c_files) {
    if (std::strcmp(f.path, path) == 0) return &f;
  }
  return nullptr;
}
