// The registry: every model's record, each defined in its own unit. A new
// model adds its record here, beside its face in common/model_face.h.
#include <atomic>
#include <iterator>

#include "control/model_record.h"

extern const model_record c_model_car0101;
extern const model_record c_model_car0102;
extern const model_record c_model_car0103;
extern const model_record c_model_car0104;
extern const model_record c_model_tank0202;
extern const model_record c_model_tank0203;
extern const model_record c_model_tank0204;
extern const model_record c_model_tank0206;
extern const model_record c_model_ship0301;
extern const model_record c_model_ptz0401;

namespace {

// Listed by hand rather than each record adding itself at start-up: the
// layers are static libraries, which leave out a unit nothing names, and the
// list stays one a reader takes in at a glance.
constexpr const model_record* c_registry[] = {
    &c_model_car0101,  &c_model_car0102,  &c_model_car0103,  &c_model_car0104,  &c_model_tank0202,
    &c_model_tank0203, &c_model_tank0204, &c_model_tank0206, &c_model_ship0301, &c_model_ptz0401,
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
