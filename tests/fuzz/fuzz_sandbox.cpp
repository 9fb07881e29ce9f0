#include "tests/fuzz/fuzz_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process_run.h"
#include "common/settings.h"

void fuzz_sandbox_enter() {
  char tmpl[] = "/tmp/car_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const std::string bin = std::string(CAR_SOURCE_DIR) + "/tests/standins/bin";
  const char* old_path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin")).c_str(), 1);
  setenv("CAR_HOME", tmpl, 1);
  setenv("CAR_STANDIN_LOG", "/dev/null", 1);
  setenv("CAR_PAUSE_SCALE", "0", 1);
  // The reload follows the setenv calls so that the settings are read from the new values.
  car_settings_reload();
  child_result r = process_run({"sudo", "--car-standin"}, child_output::capture, 64, true);
  if (!r.exited_ok() || r.output != "car-standin\n") {
    std::fprintf(stderr, "refusing to fuzz: sudo on PATH is not the stand-in\n");
    std::abort();
  }
}
