// The features a record names work on whatever board it names them for: a
// model of the test's own, on a board whose turret motors, gun and recoil
// channel are wired to other pins than the tanks', is limited, fires and
// recoils on its own pins. The generic code (pin commands, turret limit,
// recoil) reads every pin from the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/models/schemes.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using strings = std::vector<std::string>;

namespace {

// A tank's board wired otherwise: the turret motors on 9 and 11, the gun on 12.
constexpr model_output c_other_board[] = {
    {2, output_use::pwm, "right track"},
    {9, output_use::soft, "turret left"},
    {11, output_use::soft, "turret right"},
    {12, output_use::soft, "gun"},
    {16, output_use::digital, c_alarm_warning},
    {20, output_use::digital, c_alarm_change},
    {21, output_use::pwm, "left track"},
    {22, output_use::digital, c_alarm_buzzer},
};
constexpr model_face c_face{"0299", "tank on another board", false, c_other_board};
static_assert(model_face_valid(c_face));

constexpr turret_row c_turret = turret_of(c_face);
constexpr soft_pwm_row c_soft_pwm = {output_pin(c_face, "gun"), 44, 33, "test pwm"};
constexpr recoil_band c_recoil_drive[] = {{255, {{output_pin(c_face, "left track"), 70, 0}, {-1, 0, 0}}}};
constexpr recoil_row c_recoil = {
    .fire_pin = output_pin(c_face, "gun"), .recoil_ticks = 15, .shot_gap_ms = 200, .recoil_level = 80,
    .drive = c_recoil_drive};

void no_drive(device_valt_t*) {}

constexpr model_record c_record = {
    .face = &c_face,
    .name = "tank0299",
    .catalogue_number = 0,
    .catalogue_text = "%s",
    .stop = channels_neutral,
    .drive = no_drive,
    .soft_pwm = &c_soft_pwm,
    .recoil = &c_recoil,
    .turret = &c_turret,
};

class OtherBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mylog_init(), 0);
    cartest::board_with_default_chips();
    set_ain2("1.0");  // inside the travel
    setenv("CAR_SIM_SENSORS", box_.path("sensors.conf").c_str(), 1);
    // The bring-up's steps for a record the registry does not hold.
    const int soft[] = {9, 11, 12, -1};
    init_gpiopwm(soft);
    pwm_channels_init(c_record.pwm_range);
    active_model_set(&c_record);
  }
  void TearDown() override {
    tank_thread_close();
    unsetenv("CAR_SIM_SENSORS");
  }
  void set_ain2(const char* volts) const {
    sandbox::write_file(box_.path("sensors.conf"), std::string("ain2=") + volts + "\n");
  }

  sandbox box_;
};

}  // namespace

TEST_F(OtherBoard, TheTurretLimitSwitchesOffTheRecordsOwnMotor) {
  device_gpio_control(299, 9, 1);  // the first command starts the limit task
  EXPECT_EQ(sim::softpwm_value(9), 33);
  ASSERT_TRUE(cartest::wait_until([] { return turret_limit_running(); }, 5s));
  set_ain2("2.51");  // 180.72 degrees: the left end
  ASSERT_TRUE(cartest::wait_until([] { return sim::softpwm_value(9) == 0; }, 5s))
      << "the left motor of the record's turret row runs on at the end of its travel";
  EXPECT_EQ(sim::softpwm_value(11), 0);
}

TEST_F(OtherBoard, TheGunAndTheRecoilAreTheRecordsPins) {
  device_pin_command(299, 27, 1);  // no output of this board, and no fire
  EXPECT_EQ(shot_state(), 0);
  pwmWrite(21, 75);
  sim::record(true);
  device_pin_command(299, 12, 1);
  EXPECT_EQ(shot_state(), 1) << "a fire on the record's fire pin";
  // The gun's own duty at once; the recoil task, started by the fire, then
  // drives the record's channel (first band: 70).
  ASSERT_TRUE(cartest::wait_until([] { return sim::pwm_value(21) == 70; }, 5s));
  const strings calls = cartest::recorded_pin_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "softPwmWrite 12 44");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pwmWrite 21 70"), 1) << "one fire, one drive";
}
