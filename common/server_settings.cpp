#include "common/server_settings.h"

bool g_enable_buzzer_value = false;
double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
double g_shot_speed_value = 0.5;
int g_errCodeValue = 0;
std::string g_force_version_value;
bool g_allow_downgrade_value = false;
bool g_settings_verified_https = false;
