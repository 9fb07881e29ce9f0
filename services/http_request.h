// The settings fetched once from the settings server at start-up. The record
// holds its defaults until then; written only by the initial thread before the
// service threads start, read-only afterwards.
#pragma once

#include <cstddef>

extern bool g_enable_buzzer_value;   // false
extern double g_warn_voltage_value;  // 10.7 V
extern double g_err_voltage_value;   // 9.7 V
extern double g_shot_speed_value;    // 0.5, fraction 0..1
extern int g_errCodeValue;           // 0

int request_date();       // logs, then request_date_open()
int request_date_open();  // 1 only when no transfer handle can be had
char* wirte_json();       // request body; the caller frees it with free()
size_t WriteMemoryCallback(void* data, size_t size, size_t nmemb, void* userp);
int analysis_request_json(const char* text);
