// The controller's entry point: the start-up chain, strictly in order, each
// hard failure with its own exit code; then the six service threads. A stop
// signal ends the process from the signal thread, a crash signal from its
// handler (app/shutdown); "--rest" only puts the vehicle to rest; "--blackbox"
// and "--replay" read the black box (app/blackbox_cli); "--models" only lists
// the models this build knows.
#include <cstdio>
#include <cstring>

#include "app/blackbox_cli.h"
#include "app/home_move.h"
#include "app/service_table.h"
#include "app/shutdown.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/outputs.h"
#include "control/model_record.h"
#include "files/safe_file.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "messages/mqtt_infor_handle.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "services/audioplay.h"
#include "services/browser_open.h"
#include "services/device_wifi_change.h"
#include "services/fleet_update.h"
#include "services/http_request.h"

namespace {

// One line per model of the registry, code, kind and name apart by tabs, for
// the tools that start fleets of controllers (bench/fleet.py). Touches no pin,
// file or program.
int models_list() {
  for (const model_record* model : model_records()) {
    std::printf("%s\t%s\t%s\n", model->face->code, model_kind_name(model->face->kind), model->name);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each printed line reaches the journal as it happens, also the ones from
  // before the log is open and those of a process that is then killed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "--models") == 0) return models_list();
  if (argc >= 2 && std::strcmp(argv[1], "--blackbox") == 0) return blackbox_print_main(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--replay") == 0) return replay_main(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--rest") == 0) {
    blackbox_start(blackbox::run_mode::rest);
    return blackbox_exit(rest_mode_run(), "rest mode");
  }
  if (argc == 2 && std::strcmp(argv[1], "--update-install") == 0) return update_install_run();
  if (argc >= 2 && std::strcmp(argv[1], "--move-home") == 0) return home_move_main(argc, argv);
  if (argc > 1) {
    std::fprintf(stderr,
                 "usage: car_master [--rest]\n"
                 "       car_master --update-install\n"
                 "       car_master --blackbox [FILE] [--since TIME] [--last N]\n"
                 "       car_master --replay FILE\n"
                 "       car_master --models\n"
                 "       car_master --move-home OLD NEW\n");
    return 2;
  }
  // Before anything is written under the home: root's writes there go
  // where the path leads, so no other user may be able to change it. The
  // reason goes to standard error (the journal): the log lives there too.
  if (const std::string why = safe_file::home_refusal(car_settings_get().home); !why.empty()) {
    std::fprintf(stderr, "refusing to start: the home %s can be changed by another user: %s\n",
                 car_settings_get().home.c_str(), why.c_str());
    return -8;
  }
  // Before anything can start a program: the copy of the environment every
  // started program gets, without the secrets.
  process_env_init();
  // Before the crash handlers, which record the signal that ends the process.
  blackbox_start(blackbox::run_mode::controller);
  // Before any thread exists, so that every thread inherits the blocked
  // signals and only the signal thread takes them.
  shutdown_signals_block();
  shutdown_crash_handlers_install();
  shutdown_thread_start();

  if (int rc = mylog_init(); rc != 0) {
    my_zlog_error("日志初始化失败，错误代码：%d", rc);
    return blackbox_exit(-1, "log set-up failed");
  }
  // A program ended at its deadline is told in the log from now on.
  process_warn_attach([](const char* line) { my_zlog_warn("%s", line); });
  // The settings that were not taken as given, said on standard error when
  // read, are in the log too.
  for (const std::string& note : car_settings_get().notes) my_zlog_warn("%s", note.c_str());
  if (out_board_setup() == -1) {
    my_zlog_fatal("WiringPi setup failed!");
    return blackbox_exit(-2, "WiringPi setup failed");
  }
  if (audio_init() != 0) my_zlog_warn("audio初始化有问题");
  if (device_id_file_init() != 0) {
    my_zlog_error("设备id读取失败");
    return blackbox_exit(-3, "no device ID");
  }
  if (device_mqtt_topic_init() != 0) {
    my_zlog_error("设备id判断失败");
    return blackbox_exit(-4, "device ID not recognised");
  }
  if (request_date() != 0) {
    my_zlog_error("请求数据失败");
    return blackbox_exit(-5, "settings request failed");
  }
  fleet_update_begin();
  if (softiic_init() != 0) {
    my_zlog_error("软件iic初始化失败");
    return blackbox_exit(-6, "I2C set-up failed");
  }
  if (ina225_init() != 0) my_zlog_warn("此版本电压没有使用INA226");
  wifi_startup_check_expect();
  // The connection takes its topics and its dispatcher from here, before
  // its thread starts.
  device_message_attach();

  if (thread_start_init() != 0) {
    my_zlog_warn("多线程初始化失败");
    return blackbox_exit(-7, "a service thread did not start");
  }
  thread_end_close();
  device_end_close(active_device_type());
  my_zlog_info("程序关闭成功");
  my_log_close();
  return blackbox_exit(0, "every service thread ended");
}
