// The models the console draws: the page's list arrives in the stream's
// "hello", taken from the controller's model faces, and a vehicle's name and
// turret report follow its ID's model code.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/cjson_handles.h"
#include "common/message_types.h"
#include "common/model_face.h"
#include "console/console_state.h"

namespace {

// Resets the console's state first, so what a test reads does not depend on what an earlier one
// left, then parses the first text of the replay. The caller must keep the returned handle for as
// long as it uses any pointer taken from it: the models, outputs and strings below all point into
// its tree.
cjson_ptr hello() {
  state_reset();
  const state_events replay = state_replay();
  EXPECT_FALSE(replay.texts.empty());
  // A failed EXPECT does not leave the function, and front() on an empty list is undefined, so an
  // empty replay is parsed as "{}" instead. Its missing type then fails the next check in the
  // ordinary way.
  cjson_ptr e(cJSON_Parse(replay.texts.empty() ? "{}" : replay.texts.front().c_str()));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e.get(), "type")), "hello");
  return e;
}

// The result is borrowed from the models' tree, and null means that no entry has this code, which
// the tests also use to show that a model is absent.
const cJSON* model_in(const cJSON* models, const std::string& code) {
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, models) {
    if (code == cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(m, "model"))) return m;
  }
  return nullptr;
}

std::string text_of(const cJSON* o, const char* name) {
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, name));
  return t != nullptr ? t : "<none>";
}

// An output as "pin kind function".
std::vector<std::string> outputs_of(const cJSON* model) {
  std::vector<std::string> out;
  const cJSON* o = nullptr;
  cJSON_ArrayForEach(o, cJSON_GetObjectItemCaseSensitive(model, "outputs")) {
    // cJSON holds numbers as doubles; without the cast pin 2 would print as "2.000000".
    out.push_back(std::to_string(static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(o, "pin")))) +
                  " " + text_of(o, "kind") + " " + text_of(o, "function"));
  }
  return out;
}

}  // namespace

TEST(ConsoleModels, TheHelloCarriesEveryModelFaceInOrder) {
  const cjson_ptr e = hello();
  const cJSON* models = cJSON_GetObjectItemCaseSensitive(e.get(), "models");
  ASSERT_TRUE(cJSON_IsArray(models));
  // With the sizes equal and each entry compared by position, a missing, extra or reordered model
  // fails.
  ASSERT_EQ(cJSON_GetArraySize(models), static_cast<int>(std::size(c_model_faces)));
  int i = 0;
  for (const model_face& face : c_model_faces) {
    SCOPED_TRACE(face.code);
    const cJSON* m = cJSON_GetArrayItem(models, i++);
    EXPECT_EQ(text_of(m, "model"), face.code);
    EXPECT_EQ(text_of(m, "name"), face.title);
    EXPECT_EQ(text_of(m, "kind"), model_kind_name(face.kind));
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(m, "turret")), face.reports_turret);
    std::vector<std::string> want;
    // Built in the form outputs_of gives, so one comparison covers the pins, kinds, functions,
    // count and order.
    for (const model_output& out : face.outputs)
      want.push_back(std::to_string(out.pin) + " " + output_use_name(out.use) + " " + out.function);
    EXPECT_EQ(outputs_of(m), want);
  }
}

// The page sends and reads by these numbers, written out here as the
// vehicles know them, not taken from the table.
TEST(ConsoleModels, TheHelloCarriesTheMessageNumbersThePageUses) {
  const cjson_ptr e = hello();
  const cJSON* types = cJSON_GetObjectItemCaseSensitive(e.get(), "message_types");
  ASSERT_TRUE(cJSON_IsObject(types));
  // The count covers the whole table, while the pairs below check only the names the page uses.
  EXPECT_EQ(cJSON_GetArraySize(types), static_cast<int>(std::size(c_message_types)));
  const std::pair<const char*, int> page_uses[] = {
      {"drive", 3},       {"pin", 4},          {"play_audio", 2001},      {"scan_wifi", 2003},
      {"change_wifi", 2004}, {"reload_camera", 2012}, {"audio_reply", 3001}, {"wifi_scan_reply", 3003},
      {"wifi_change_reply", 3004},
  };
  for (const auto& [name, number] : page_uses) {
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(types, name)), number) << name;
  }
}

// What the page draws a tank and the others with, written out here rather
// than taken from the table: the labels of the outputs, the tank controls'
// pins by their functions, the turret dial.
TEST(ConsoleModels, WhatThePageDrawsATankACarAndTheHeadWith) {
  const cjson_ptr e = hello();
  const cJSON* models = cJSON_GetObjectItemCaseSensitive(e.get(), "models");
  const cJSON* tank = model_in(models, "0203");
  ASSERT_NE(tank, nullptr);
  EXPECT_EQ(text_of(tank, "kind"), "tank");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(tank, "turret")));
  // The order counts too. Pins 6 and 23 have an empty function, hence the space at the end of
  // their text.
  EXPECT_EQ(outputs_of(tank), (std::vector<std::string>{
                                  "2 pwm right track", "5 soft turret left", "6 digital ", "7 soft turret right",
                                  "16 digital low-voltage warning", "20 digital battery alarm", "21 pwm left track",
                                  "22 digital buzzer", "23 digital ", "24 soft lights", "26 soft lights",
                                  "27 soft gun"}));
  // Being a tank does not imply a turret report: 0204 is named a tank as well, yet has none.
  EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(model_in(models, "0204"), "turret")));
  EXPECT_EQ(text_of(model_in(models, "0206"), "kind"), "tank");
  const cJSON* car = model_in(models, "0101");
  ASSERT_NE(car, nullptr);
  EXPECT_EQ(text_of(car, "kind"), "car");
  EXPECT_EQ(text_of(car, "name"), "large wheeled car");
  EXPECT_EQ(outputs_of(car).size(), 14u);
  EXPECT_EQ(text_of(model_in(models, "0103"), "kind"), "car");
  EXPECT_EQ(text_of(model_in(models, "0301"), "kind"), "ship");
  EXPECT_EQ(text_of(model_in(models, "0401"), "kind"), "camera head");
  EXPECT_EQ(model_in(models, "0201"), nullptr) << "a catalogue number without a model is no model";
}

// The code is the four digits after the first two: "12020300000001" gives "0203". A code without a
// model, such as 0201 or 0999, is still returned but named "unknown model" with no turret, and an
// ID as short as "12345" gives an empty code.
TEST(ConsoleModels, AVehicleIsNamedByItsModelCode) {
  struct row {
    const char* device;
    const char* model;
    const char* name;
    bool turret;
  };
  const std::vector<row> rows = {
      {"12010100000001", "0101", "large wheeled car", false},
      {"12020200000001", "0202", "tank", true},
      {"12020300000001", "0203", "tank", true},
      {"12020400000001", "0204", "tank", false},
      {"12020600000001", "0206", "water-firing tank", false},
      {"12040100000001", "0401", "pan-tilt camera head", false},
      {"12020100000001", "0201", "unknown model", false},
      {"12099900000001", "0999", "unknown model", false},
      {"12345", "", "unknown model", false},
  };
  for (const row& r : rows) {
    // Needs only the ID, so no reset or hello comes before it.
    const console_vehicle_info info = console_vehicle_of(r.device);
    EXPECT_EQ(info.model, r.model) << r.device;
    EXPECT_EQ(info.name, r.name) << r.device;
    EXPECT_EQ(info.turret, r.turret) << r.device;
  }
}
