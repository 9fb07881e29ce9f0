// The registry: every model's record, each defined in its own unit
// control/models/<name>_control.cpp as c_model_<name>. The build lists the
// units (model_list.inc, CMakeLists.txt), so a new model is its unit and its
// face in common/model_face.h.
#include <atomic>
#include <iterator>

#include "control/model_record.h"

#define CAR_MODEL(name) extern const model_record c_model_##name;
#include "model_list.inc"
#undef CAR_MODEL

namespace {

// Named here rather than each record adding itself at start-up: the layers
// are static libraries, which leave out a unit nothing names. In the order of
// the model codes.
constexpr const model_record* c_registry[] = {
#define CAR_MODEL(name) &c_model_##name,
#include "model_list.inc"
#undef CAR_MODEL
};
static_assert(std::size(c_registry) == std::size(c_model_faces), "a face without a record, or a record without a face");

std::atomic<const model_record*> s_active{nullptr};

}  // namespace

std::span<const model_record* const> model_records() { return c_registry; }

const model_record* find_model(int device_type) {
  for (const model_record* model : c_registry) {
    if (model->face->device_type == device_type) return model;
  }
  return nullptr;
}

const model_record* active_model() { return s_active.load(std::memory_order_acquire); }

void active_model_set(const model_record* model) { s_active.store(model, std::memory_order_release); }

const model_record* active_model_of(int device_type) {
  const model_record* model = active_model();
  return model != nullptr && model->face->device_type == device_type ? model : nullptr;
}

int active_heartbeat_tick_ms() {
  const model_record* model = active_model();
  return model != nullptr ? model->heartbeat_tick_ms : c_heartbeat_tick_ms;
}
