#include "sensors/temperature.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/c_handles.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"

namespace {
char s_temperature[20] = "";  // heartbeat thread only
}  // namespace

const char* temperature_text() { return s_temperature; }

int heat_tem() {
  file_ptr file(std::fopen(car_settings_get().thermal_file.c_str(), "r"));
  if (!file) {
    std::fprintf(stderr, "无法打开温度文件: %s\n", std::strerror(errno));
    return 1;
  }
  char line[20];
  float celsius = 0.0f;
  if (std::fgets(line, sizeof line, file.get()) != nullptr) celsius = std::strtof(line, nullptr) / 1000.0f;
  const int n = std::snprintf(s_temperature, sizeof s_temperature, "%.2f°C", celsius);
  if (n >= static_cast<int>(sizeof s_temperature)) {
    // A reading too large for the text: do not leave half a degree sign,
    // which would make the heartbeat invalid UTF-8.
    size_t len = std::strlen(s_temperature);
    while (len > 0 && (static_cast<unsigned char>(s_temperature[len - 1]) & 0x80) != 0) --len;
    s_temperature[len] = '\0';
  }
  my_zlog_debug("CPU 温度: %.2f°C", celsius);
  return 0;
}
