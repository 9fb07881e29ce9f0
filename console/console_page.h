// The page's files, compiled into the program from console/page/ so that the
// console needs nothing but itself.
#pragma once

#include <cstddef>

struct page_file {
  const char* path;          // "/console.js"
  const char* content_type;  // "text/javascript; charset=utf-8"
  const unsigned char* data;
  size_t size;
};

// The page's files; nullptr for a path that is none of them.
const page_file* page_file_at(const char* path);
