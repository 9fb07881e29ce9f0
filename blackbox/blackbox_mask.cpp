#include "blackbox/blackbox_mask.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "blackbox/blackbox.h"

namespace blackbox {

namespace {

bool holds_word(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool may_hold_secret(std::string_view payload) {
  if (payload.find('\\') != std::string_view::npos) return true;
  for (const char* word : c_secret_words)
    if (holds_word(payload, word)) return true;
  return false;
}

// false when a secret could not be replaced (no memory): nothing of the
// message may be recorded then.
bool mask_tree(cJSON* node) {
  for (cJSON* child = node->child; child != nullptr; child = child->next) {
    if (child->string != nullptr && secret_member(child->string)) {
      // The replacement takes the member's name along (the library's own
      // replace by name would find the first of duplicate names instead).
      cJSON* masked = cJSON_CreateString("***");
      const size_t name_len = std::strlen(child->string) + 1;
      char* name = masked != nullptr ? static_cast<char*>(cJSON_malloc(name_len)) : nullptr;
      if (name != nullptr) {
        std::memcpy(name, child->string, name_len);
        masked->string = name;
      }
      if (name == nullptr || !cJSON_ReplaceItemViaPointer(node, child, masked)) {
        cJSON_Delete(masked);
        return false;
      }
      child = masked;
      continue;
    }
    if (!mask_tree(child)) return false;
  }
  return true;
}

struct json_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
struct text_deleter {
  void operator()(char* p) const { cJSON_free(p); }
};

}  // namespace

bool secret_member(const char* name) {
  for (const char* word : c_secret_words)
    if (holds_word(name, word)) return true;
  return false;
}

std::string_view payload_for_record(std::string_view payload, const cJSON* root, uint8_t* flags,
                                    std::string* storage) {
  if (!may_hold_secret(payload)) return payload;
  *flags |= flag_masked;
  storage->clear();
  if (root == nullptr) return {};
  std::unique_ptr<cJSON, json_deleter> copy(cJSON_Duplicate(root, true));
  if (!copy || !mask_tree(copy.get())) return {};
  std::unique_ptr<char, text_deleter> text(cJSON_PrintUnformatted(copy.get()));
  if (text) storage->assign(text.get());
  return *storage;
}

}  // namespace blackbox
