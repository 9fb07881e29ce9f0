// Placeholder until the device ID change lands.
#include "identity/device_id_change.h"

#include "modules/logger/mylog.h"

int device_changename_back(const char*, const char*) {
  my_zlog_debug("device ID change is not built into this version");
  return 0;
}
