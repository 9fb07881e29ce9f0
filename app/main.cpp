// The controller's entry point: the start-up chain, strictly in order, each
// hard failure with its own exit code; then the six service threads.
#include "app/pthread_open.h"
#include "common/process_run.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "platform/gpio.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "services/audioplay.h"
#include "services/http_request.h"

int main() {
  // Before anything can start a program or a thread.
  process_env_init();
  if (int rc = mylog_init(); rc != 0) {
    my_zlog_error("日志初始化失败，错误代码：%d", rc);
    return -1;
  }
  if (wiringPiSetup() == -1) {
    my_zlog_fatal("WiringPi setup failed!");
    return -2;
  }
  if (audio_init() != 0) my_zlog_warn("audio初始化有问题");
  if (device_id_file_init() != 0) {
    my_zlog_error("设备id读取失败");
    return -3;
  }
  if (device_mqtt_topic_init() != 0) {
    my_zlog_error("设备id判断失败");
    return -4;
  }
  if (request_date() != 0) {
    my_zlog_error("请求数据失败");
    return -5;
  }
  if (softiic_init() != 0) {
    my_zlog_error("软件iic初始化失败");
    return -6;
  }
  if (ina225_init() != 0) my_zlog_warn("此版本电压没有使用INA226");

  const thread_entry entries[c_thread_count] = {
      thread_exit_time,      thread_mqtt_beat,        thread_open_browser,
      thread_mqtt_reconnect, thread_time_calculation, thread_play_mp3,
  };
  if (thread_start_init(entries) != 0) {
    my_zlog_warn("多线程初始化失败");
    return -7;
  }
  thread_end_close();
  device_end_close(g_device_type.load());
  my_zlog_info("程序关闭成功");
  my_log_close();
  return 0;
}
