// The model catalogue and the topic names: hash and lookup, every model code,
// the fallback topics of an unrecognised board, the line-end cut, the
// 14-character limit and the refused control characters.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "control/device_init.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/logger/log_record.h"
#include "tests/support/controller.h"

using cartest::read_lines;
using cartest::sandbox;

namespace {

std::vector<std::string> log_messages(const sandbox& box) { return cartest::log_messages(box.home_path("log/log.log")); }
using cartest::in_order;

struct table_owner {
  hash_table_t* t = createHashTable(10);
  table_owner() { hash_insert_init(t); }
  ~table_owner() { freeHashTable(t); }
};

}  // namespace

TEST(Catalogue, HashOfUnsignedBytesWrappingAt32Bits) {
  struct row {
    const char* key;
    int buckets;
    unsigned int want;
  };
  const std::vector<row> rows = {
      {"0101", 10, 5}, {"0102", 10, 6}, {"0103", 10, 7}, {"0104", 10, 8}, {"0201", 10, 9}, {"0202", 10, 0},
      {"0203", 10, 1}, {"0204", 10, 2}, {"0206", 10, 4}, {"0301", 10, 3}, {"0401", 10, 7},
      {"", 10, 0},
      {"\xe4", 10, 8},                             // 228, not -28
      {"\xe4\xbd\xbf", 1000, 711},                 // bytes above 127 taken unsigned
      {"abcdefgh", INT_MAX, 1282680136u},          // wraps at 32 bits
  };
  for (const auto& r : rows) EXPECT_EQ(hash(r.key, r.buckets), r.want) << r.key;
  EXPECT_EQ(createHashTable(0), nullptr);
}

TEST(Catalogue, EveryCodeIsFoundAlsoInTheSharedBucket) {
  table_owner cat;
  struct row {
    const char* code;
    int number;
  };
  const std::vector<row> rows = {
      {"0101", 1}, {"0102", 2}, {"0103", 3}, {"0104", 4},  {"0201", 5},  {"0202", 6}, {"0203", 7},
      {"0204", 8}, {"0206", 9}, {"0301", 10}, {"0401", 11}, {"0999", -1}, {"", -1},   {"010", -1},
      {"01011", -1}, {"0205", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(find(cat.t, r.code), r.number) << r.code;

  // Insertion goes to the head of the bucket: a later equal key shadows.
  insert(cat.t, "0103", 99);
  EXPECT_EQ(find(cat.t, "0103"), 99);
  EXPECT_EQ(find(cat.t, "0401"), 11);
}

namespace {

struct topic_case {
  std::string id;          // the ID file's content
  int device_type;         // 0: unrecognised
  std::string base;        // what the topics are built from
  std::string model_text;  // info line after bring-up, "" when none
  std::string refused = "";  // the error line that refuses the ID, "" when none
};

// Runs the ID read and the model lookup for one ID on a fresh board.
void run_case(const sandbox& box, const topic_case& c) {
  SCOPED_TRACE(testing::PrintToString(c.id));
  cartest::write_device_id(box, c.id);
  device_init_forget();
  sim::reset();
  sim::record(true);
  const size_t before = log_messages(box).size();
  ASSERT_EQ(device_id_file_init(), 0);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(device_mqtt_topic_init(), 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 99.0) << "the 10 s model pause, scaled by 0.01";

  EXPECT_EQ(active_device_type(), c.device_type);
  EXPECT_EQ(device_model_unrecognised(), c.device_type == 0);
  EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), "app2dev/" + c.base);
  EXPECT_EQ(std::string(mqtt_topic_dev2app_number()), "dev2app/" + c.base);
  EXPECT_EQ(std::string(mqtt_topic_ser2dev_number()), "ser2dev/" + c.base);
  EXPECT_EQ(std::string(mqtt_topic_pure_number()), c.base);
  if (c.device_type == 0) {
    EXPECT_TRUE(sim::recorded().empty()) << "no pin may be touched";
  }

  const auto all = log_messages(box);
  const std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
  const std::string topics = "[INFO] 1:app2dev/" + c.base + ",2:dev2app/" + c.base + ",3:" + c.base +
                             ",4:ser2dev/" + c.base;
  std::vector<std::string> want = {"[INFO] 开始初始化了"};
  if (!c.refused.empty()) want.push_back("[ERROR] " + c.refused);
  if (c.device_type != 0) {
    want.push_back("[INFO] " + c.model_text);
  } else {
    want.push_back("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名");
  }
  want.push_back("[INFO] 判断成功了");
  // A line feed in the ID is escaped by the log, which drops one that ends
  // the message: the record stays one line.
  std::string one_line;
  for (char ch : topics.substr(0, topics.find_last_not_of('\n') + 1))
    one_line += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  want.push_back(one_line);
  EXPECT_TRUE(in_order(got, want)) << testing::PrintToString(got);
}

const std::string c_zeros = "00000000000000";

std::string too_long(int n) { return "设备id过长(" + std::to_string(n) + "个字符，最多14个)，按未识别型号处理"; }

}  // namespace

TEST(Topics, EveryModelCodeBringsUpItsTypeAndLogsItsText) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  const std::vector<topic_case> rows = {
      {"12010100000001\n", 101, "12010100000001", "使用大车，型号0101"},
      {"12010200000001\n", 102, "12010200000001", "使用小车，型号0102"},
      {"12010300000001\n", 103, "12010300000001", "使用挖掘机，型号0103"},
      {"12010400000001\n", 104, "12010400000001", "使用推土机，使用型号0104"},
      {"12020200000001\n", 202, "12020200000001", "使用型号0202"},
      {"12020300000001\n", 203, "12020300000001", "使用M1A2坦克，型号0203"},
      {"12020400000001\n", 204, "12020400000001", "使用美卡隆坦克，型号0204"},
      {"12020600000001\n", 206, "12020600000001", "使用水坦克，型号0206"},
      {"12030100000001\n", 301, "12030100000001", "使用34号船，型号0301"},
      {"12040100000001\n", 401, "12040100000001", "使用型号0401"},
  };
  for (const auto& r : rows) run_case(box, r);
  my_log_close();
}

TEST(Topics, UnrecognisedBoardsTakeTheFallbackTopics) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  const std::vector<topic_case> rows = {
      {"12020100000001\n", 0, c_zeros, ""},  // catalogued number without a model
      {"12099900000001\n", 0, c_zeros, ""},
      {"12099", 0, c_zeros, ""},  // too short for a model code
      {"\n", 0, c_zeros, ""},
  };
  for (const auto& r : rows) run_case(box, r);
  my_log_close();
}

TEST(Topics, LineEndsAreNeverPartOfTheId) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  const std::vector<topic_case> rows = {
      // Exactly 14 characters: the buffers are filled to the last byte.
      {"12020300000001", 203, "12020300000001", "使用M1A2坦克，型号0203"},
      {"12020300000001\n", 203, "12020300000001", "使用M1A2坦克，型号0203"},
      {"12020300000001\r\n", 203, "12020300000001", "使用M1A2坦克，型号0203"},  // Windows line ends
      {"12020300000001\r", 203, "12020300000001", "使用M1A2坦克，型号0203"},
      // Shorter IDs lose their line end too: it used to end every topic.
      {"120203000001\n", 203, "120203000001", "使用M1A2坦克，型号0203"},
      {"120203000001\r\n", 203, "120203000001", "使用M1A2坦克，型号0203"},
  };
  for (const auto& r : rows) {
    run_case(box, r);
    EXPECT_EQ(std::string(device_id_function()), r.base) << "cut in place for every later reader";
    EXPECT_EQ(device_type_of_id(r.id.c_str()), 203) << "the rest mode reads it alike";
  }
  my_log_close();
}

TEST(Topics, AControlCharacterInTheIdIsRefusedAsUnrecognised) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  const std::string says = "device ID refused: character ";
  const std::string then = "; coming up as an unrecognised model";
  const std::vector<topic_case> rows = {
      {"1202030000\t0001\n", 0, c_zeros, "", says + "11 is the control character 0x09" + then},
      {"1202030000000\r1\n", 0, c_zeros, "", says + "14 is the control character 0x0d" + then},
      {"\x1b[2J12020300000001", 0, c_zeros, "", says + "1 is the control character 0x1b" + then},
      {"120203000000\x7f" "1", 0, c_zeros, "", says + "13 is the control character 0x7f" + then},
  };
  for (const auto& r : rows) {
    run_case(box, r);
    EXPECT_EQ(device_type_of_id(r.id.c_str()), 0);
  }
  my_log_close();
}

TEST(Topics, IdsLongerThanFourteenAreRefusedAsUnrecognised) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  const std::vector<topic_case> rows = {
      {"12020300000001234567", 0, c_zeros, "", too_long(20)},
      {"120203000000012\r\n", 0, c_zeros, "", too_long(15)},
      {"120203000000012", 0, c_zeros, "", too_long(15)},
      {std::string(29, '1'), 0, c_zeros, "", too_long(29)},
  };
  for (const auto& r : rows) run_case(box, r);
  my_log_close();
}
