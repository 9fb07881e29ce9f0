// Shared by the message tests: the in-process controller of the MQTT tests
// with the application attached to its connection, as start-up does it.
#pragma once

#include <string>

#include "messages/mqtt_infor_handle.h"
#include "tests/mqtt/mqtt_test_util.h"

namespace messages_test {

// mqtt_test::bring_up, then the topics, the dispatcher and the request
// worker handed to the connection.
inline void bring_up(const cartest::sandbox& box, const std::string& id) {
  mqtt_test::bring_up(box, id);
  device_message_attach();
}

}  // namespace messages_test
