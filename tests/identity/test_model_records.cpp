// The model table as a whole: every record of the registry against its row
// here, against the catalogue that finds it by its ID, and against the
// bring-up as the simulated board sees it (every output claimed once and set
// up as its map says, nothing else touched), with its kind, turret and
// heartbeat traits agreeing with one another. A new model is one row of
// c_expected; its motion has a test file of its own (tests/control).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/model_face.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/tank_common.h"
#include "identity/device_identity.h"
#include "platform/gpio.h"
#include "platform/sim/sim_board.h"
#include "sensors/softiic.h"

namespace {

struct expected_model {
  const char* code;
  int device_type;
  model_kind kind;
  const char* name;
  int catalogue_number;
  const char* catalogue_text;
  bool turret;       // reports its turret angle
  bool limit_task;   // limits its turret's travel
  bool recoil;       // fires with a recoil
  int heartbeat_ms;  // its heartbeat tick
  int range;         // of the two hardware channels
};

const std::vector<expected_model> c_expected = {
    {"0101", 101, model_kind::car, "car0101", 1, "使用大车，型号%s", false, false, false, 100, 1000},
    {"0102", 102, model_kind::car, "car0102", 2, "使用小车，型号%s", false, false, false, 100, 1000},
    {"0103", 103, model_kind::car, "car0103", 3, "使用挖掘机，型号%s", false, false, false, 100, 1000},
    {"0104", 104, model_kind::car, "car0104", 4, "使用推土机，使用型号%s", false, false, false, 100, 1000},
    {"0202", 202, model_kind::tank, "tank0202", 6, "使用型号%s", true, true, true, 45, 1000},
    {"0203", 203, model_kind::tank, "tank0203", 7, "使用M1A2坦克，型号%s", true, true, true, 100, 1000},
    {"0204", 204, model_kind::tank, "tank0204", 8, "使用美卡隆坦克，型号%s", false, true, true, 100, 1000},
    {"0206", 206, model_kind::tank, "tank0206", 9, "使用水坦克，型号%s", false, false, false, 100, 1000},
    {"0301", 301, model_kind::ship, "ship0301", 10, "使用34号船，型号%s", false, false, false, 100, 1000},
    {"0401", 401, model_kind::camera_head, "ptz0401", 11, "使用型号%s", false, false, false, 100, 1024},
};

// What each kind's models are called in the log.
const std::map<model_kind, std::string> c_name_prefix = {
    {model_kind::car, "car"}, {model_kind::tank, "tank"}, {model_kind::ship, "ship"}, {model_kind::camera_head, "ptz"}};

const expected_model* expected_for(const model_record& model) {
  for (const expected_model& e : c_expected) {
    if (e.device_type == model.face->device_type) return &e;
  }
  return nullptr;
}

bool has_output(const model_face& face, std::string_view function, output_use use, int pin = -1) {
  for (const model_output& out : face.outputs) {
    if (function == out.function && out.use == use && (pin < 0 || out.pin == pin)) return true;
  }
  return false;
}

struct catalogue_owner {
  hash_table_t* t = createHashTable(10);
  catalogue_owner() { hash_insert_init(t); }
  ~catalogue_owner() { freeHashTable(t); }
};

// The pin of a trace line "call pin ...", or -1.
int pin_of(const std::string& line, const std::string& call) {
  if (line.compare(0, call.size() + 1, call + " ") != 0) return -1;
  return std::stoi(line.substr(call.size() + 1));
}

}  // namespace

TEST(ModelRecords, OneRecordPerFaceAndOneRowHerePerRecord) {
  std::set<const model_face*> faces;
  std::set<int> types;
  for (const model_record* model : model_records()) {
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->face, nullptr);
    SCOPED_TRACE(model->name);
    EXPECT_TRUE(faces.insert(model->face).second) << "two records share a face";
    EXPECT_TRUE(types.insert(model->face->device_type).second);
    EXPECT_GE(model->face, std::begin(c_model_faces));
    EXPECT_LT(model->face, std::end(c_model_faces)) << "the face is not in the console's table";
    EXPECT_EQ(find_model(model->face->device_type), model);
    EXPECT_NE(expected_for(*model), nullptr) << "a record without its row in c_expected";
  }
  EXPECT_EQ(faces.size(), std::size(c_model_faces));
  EXPECT_EQ(model_records().size(), c_expected.size());
}

TEST(ModelRecords, EachAgreesWithItsRowAndItsKind) {
  for (const model_record* model : model_records()) {
    const model_face& face = *model->face;
    SCOPED_TRACE(model->name);
    const expected_model* e = expected_for(*model);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(face.code, e->code);
    EXPECT_EQ(face.kind, e->kind);
    EXPECT_STREQ(model->name, e->name);
    EXPECT_EQ(model->catalogue_number, e->catalogue_number);
    EXPECT_STREQ(model->catalogue_text, e->catalogue_text);
    EXPECT_EQ(face.reports_turret, e->turret);
    EXPECT_EQ(model->turret != nullptr, e->limit_task);
    EXPECT_EQ(model->recoil != nullptr, e->recoil);
    EXPECT_EQ(model->heartbeat_tick_ms, e->heartbeat_ms);

    // The kind is the code's hundreds, and the log calls the model by kind and code.
    EXPECT_EQ(face.device_type / 100, static_cast<int>(face.kind));
    EXPECT_EQ(std::string(model->name), c_name_prefix.at(face.kind) + std::string(face.code));
    EXPECT_EQ(std::stoi(face.code), face.device_type);
    EXPECT_NE(std::string(face.title), "");

    // A turret report or a travel limit needs the turret's motors; a recoil
    // needs the gun and the tank's tracks.
    if (face.reports_turret || model->turret != nullptr) {
      EXPECT_EQ(face.kind, model_kind::tank);
      EXPECT_TRUE(has_output(face, "turret left", output_use::soft));
      EXPECT_TRUE(has_output(face, "turret right", output_use::soft));
    }
    if (model->turret != nullptr) {
      EXPECT_TRUE(has_output(face, "turret left", output_use::soft, model->turret->left_pin));
      EXPECT_TRUE(has_output(face, "turret right", output_use::soft, model->turret->right_pin));
    }
    if (face.reports_turret) { EXPECT_NE(model->turret, nullptr) << "a reported turret is also limited"; }
    if (model->recoil != nullptr) {
      EXPECT_TRUE(has_output(face, "gun", output_use::soft, c_gun_pin));
      EXPECT_EQ(model->recoil->fire_pin, c_gun_pin);
      EXPECT_GT(model->recoil->recoil_ticks, 0);
      EXPECT_GT(model->recoil->shot_gap_ms, 0);
      ASSERT_FALSE(model->recoil->drive.empty());
      EXPECT_EQ(model->recoil->drive.back().upper, 255) << "every level has a band";
      for (const recoil_band& band : model->recoil->drive) {
        for (const recoil_write& w : band.writes) {
          if (w.pin >= 0) { EXPECT_TRUE(is_pwm_channel(w.pin)) << "the recoil drives the channels only"; }
        }
      }
    }
    // The heartbeat goes out every 30 ticks: within 3 s, and more often than
    // the watchdog's half second only for a turret that reports on each.
    EXPECT_GT(model->heartbeat_tick_ms, 0);
    EXPECT_LE(model->heartbeat_tick_ms, 100);
    if (model->heartbeat_tick_ms < 100) { EXPECT_TRUE(face.reports_turret); }
  }
}

TEST(ModelRecords, TheCatalogueFindsEachByItsCodeAndNumber) {
  catalogue_owner cat;
  std::set<int> numbers;
  for (const model_record* model : model_records()) {
    const model_face& face = *model->face;
    SCOPED_TRACE(model->name);
    EXPECT_TRUE(numbers.insert(model->catalogue_number).second) << "two models under one number";
    EXPECT_EQ(find(cat.t, face.code), model->catalogue_number);
    const std::string id = std::string("12") + face.code + "00000001";
    EXPECT_EQ(device_type_of_id(id.c_str()), face.device_type);
    EXPECT_EQ(device_type_of_id((id + "\n").c_str()), face.device_type);
  }
  // The number the catalogue holds without a model, and a code it lacks.
  EXPECT_EQ(find(cat.t, "0201"), 5);
  EXPECT_EQ(numbers.count(5), 0u);
  EXPECT_EQ(device_type_of_id("12020100000001"), 0);
  EXPECT_EQ(device_type_of_id("12099900000001"), 0);
}

TEST(ModelRecords, TheCatalogueBringsEachUpAsItsMapSays) {
  for (const model_record* model : model_records()) {
    const model_face& face = *model->face;
    const expected_model& e = *expected_for(*model);
    SCOPED_TRACE(model->name);
    device_init_forget();
    sim::reset();
    sim::record(true);
    EXPECT_EQ(device_judg(model->catalogue_number, face.code), 0);
    const std::vector<std::string> calls = sim::recorded();
    sim::record(false);
    EXPECT_EQ(active_device_type(), face.device_type);

    // Every output once, as its use says; the order within each use is the map's.
    std::vector<int> digital;
    std::vector<int> soft;
    std::set<int> pins;
    for (const model_output& out : face.outputs) {
      EXPECT_TRUE(pins.insert(out.pin).second) << "pin " << out.pin << " claimed twice";
      EXPECT_NE(out.pin, c_sda_pin) << "the I2C bus's lines are no model's outputs";
      EXPECT_NE(out.pin, c_scl_pin);
      if (out.use == output_use::digital) digital.push_back(out.pin);
      if (out.use == output_use::soft) soft.push_back(out.pin);
    }
    EXPECT_EQ(std::vector<int>(active_digital_pins().begin(), active_digital_pins().end()), digital);
    EXPECT_EQ(std::vector<int>(active_soft_pwm_pins().begin(), active_soft_pwm_pins().end()), soft);
    std::map<int, int> set_up;  // pin: its pinMode and softPwmCreate calls
    for (const std::string& line : calls) {
      for (const char* call : {"pinMode", "softPwmCreate"}) {
        const int pin = pin_of(line, call);
        if (pin >= 0) ++set_up[pin];
      }
    }
    for (const auto& [pin, n] : set_up) {
      EXPECT_EQ(n, 1) << "pin " << pin << " set up " << n << " times";
      EXPECT_EQ(pins.count(pin), 1u) << "pin " << pin << " is set up but in no map";
    }
    for (int p = 0; p < sim::pin_count; ++p) {
      const auto out = std::find_if(face.outputs.begin(), face.outputs.end(), [p](const model_output& o) { return o.pin == p; });
      if (out == face.outputs.end()) {
        EXPECT_EQ(sim::pin_mode(p), -1) << "pin " << p;
        EXPECT_FALSE(sim::softpwm_created(p)) << "pin " << p;
        continue;
      }
      switch (out->use) {
        case output_use::digital:
          EXPECT_EQ(sim::pin_mode(p), OUTPUT) << p;
          EXPECT_EQ(sim::pin_level(p), LOW) << p;
          break;
        case output_use::soft:
          EXPECT_EQ(sim::pin_mode(p), -1) << p;
          EXPECT_TRUE(sim::softpwm_created(p)) << p;
          EXPECT_EQ(sim::softpwm_range(p), 100) << p;
          break;
        case output_use::pwm:
          EXPECT_EQ(sim::pin_mode(p), PWM_OUTPUT) << p;
          EXPECT_EQ(sim::pwm_range(p), e.range) << p;
          EXPECT_EQ(sim::pwm_clock(p), 480) << p;
          break;
      }
    }
    // The alarm reaches its outputs on every model through the pin command.
    for (int pin : {c_alarm_warning_pin, c_alarm_change_pin, c_alarm_buzzer_pin}) {
      device_gpio_control(face.device_type, pin, 1);
      EXPECT_EQ(sim::pin_level(pin), HIGH) << pin;
      device_gpio_control(face.device_type, pin, 0);
    }
  }
}
