// Placeholder until the settings fetch lands.
#include "services/http_request.h"

#include "modules/logger/mylog.h"

bool g_enable_buzzer_value = false;
double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
double g_shot_speed_value = 0.5;
int g_errCodeValue = 0;

int request_date() {
  my_zlog_debug("settings fetch is not built into this version");
  return 0;
}
int request_date_open() { return 0; }
char* wirte_json() { return nullptr; }
size_t WriteMemoryCallback(void*, size_t, size_t, void*) { return 0; }
int analysis_request_json(const char*) { return 1; }
