// The settings response comes from a server on the network: any bytes must
// leave the record in a sane state, without a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/http_request.h"
#include "tests/fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_sandbox_enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fetch hands the parser the NUL-terminated response buffer.
  const std::string text(reinterpret_cast<const char*>(data), size);
  analysis_request_json(text.c_str());
  if (server_settings().shot_speed < 0.0 || server_settings().shot_speed > 1.0) __builtin_trap();
  // Every input starts from the compiled-in record, as the one fetch does.
  server_settings_to_fill() = server_settings_record{};
  return 0;
}
