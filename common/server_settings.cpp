/*
 * Both accessors return the same process-wide record, one read-only and one writable.
 */
#include "common/server_settings.h"

namespace {
server_settings_record s_server_settings;
}  // namespace

const server_settings_record& server_settings() { return s_server_settings; }

server_settings_record& server_settings_to_fill() { return s_server_settings; }
