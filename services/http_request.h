// The settings fetch at start-up: fills the server settings record
// (common/server_settings.h).
#pragma once

#include <cstddef>
#include <string>

#include "common/server_settings.h"

// The transfer gives up after these, counting as a failed transfer (defaults
// stay): a server that accepts and never answers must not hold start-up.
inline constexpr long c_settings_connect_timeout_s = 5;
inline constexpr long c_settings_transfer_timeout_s = 15;

// A settings answer is a few hundred bytes. A longer one than this is a failed
// request (the defaults stay, one log line gives its size): it is neither held
// in memory nor logged whole.
inline constexpr size_t c_settings_max_bytes = 64 * 1024;

// The response body as it arrives: memory always holds size bytes and a NUL
// after them. Owns memory (malloc/realloc, released with free).
struct response_buffer {
  char* memory = nullptr;
  size_t size = 0;
  size_t refused_at = 0;  // bytes that had arrived when the body went past the limit; 0 while it has not

  response_buffer();  // one byte, the NUL; memory stays null if even that fails
  ~response_buffer();
  response_buffer(const response_buffer&) = delete;
  response_buffer& operator=(const response_buffer&) = delete;
};

int request_date();       // logs, then request_date_open()
// 1 only when no transfer handle can be had; 0 otherwise, also when the
// transfer or the parsing fails.
int request_date_open();
// The request body {"device_id":"<ID>"}; null when it cannot be built. The
// caller releases it with cJSON_free.
char* wirte_json();
// libcurl write callback: userp is a response_buffer. Returns nmemb x size,
// or 0 (the transfer then fails) when the buffer cannot grow or the body
// would pass c_settings_max_bytes.
size_t WriteMemoryCallback(void* data, size_t size, size_t nmemb, void* userp);
// Parses a response and fills the record. 0 done (also when single settings
// were ignored), 1 not JSON, 2 no "data", 3 no "errCode", 6 numeric "errCode"
// other than 0 (only the record's err_code changed).
int analysis_request_json(const char* text);

// The update's members of a fresh settings answer, asked while the
// controller runs: nothing else of it is taken. error is "" when the answer
// came and parsed; verified_https whether it came over verified HTTPS.
struct settings_update_ask {
  std::string error;
  bool verified_https = false;
  std::string force_version;
  bool allow_downgrade = false;
};
settings_update_ask settings_fetch_update_ask();
