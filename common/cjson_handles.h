// Owners for the JSON library's two kinds of allocation: a parsed or built
// tree (cJSON_Delete) and a printed text (cJSON_free).
#pragma once

#include <cjson/cJSON.h>

#include "common/c_handles.h"

using cjson_ptr = c_handle<cJSON, cJSON_Delete>;
using cjson_text = c_handle<char, cJSON_free>;
