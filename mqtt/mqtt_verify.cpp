// Placeholder until the message dispatch lands.
#include "mqtt/mqtt_verify.h"

int message2006_verify(cJSON*) { return 1; }
