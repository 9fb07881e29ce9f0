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
  if (g_shot_speed_value < 0.0 || g_shot_speed_value > 1.0) __builtin_trap();
  // Every input starts from the compiled-in record, as the one fetch does.
  g_enable_buzzer_value = false;
  g_warn_voltage_value = 10.7;
  g_err_voltage_value = 9.7;
  g_shot_speed_value = 0.5;
  g_errCodeValue = 0;
  return 0;
}
