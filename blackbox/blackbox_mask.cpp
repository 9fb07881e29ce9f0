#include "blackbox/blackbox_mask.h"

#include <cstring>
#include <memory>

#include "blackbox/blackbox.h"

namespace blackbox {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool holds_word(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool word_at(std::string_view text, size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  for (size_t k = 1; k < word.size(); ++k)
    if (lower(text[i + k]) != word[k]) return false;
  return true;
}

// One pass over the bytes, on every inbound message, so it must be cheap
// (0.3 us for a drive command; a search per secret word took 3 to 4 us). It
// looks for a superset of the secret words ("pass" stands for password and
// passwd) and for a backslash; only then is the parsed message looked at.
bool may_hold_secret(std::string_view payload) {
  for (size_t i = 0; i < payload.size(); ++i) {
    switch (lower(payload[i])) {
      case '\\':
        return true;
      case 'p':
        if (word_at(payload, i, "pass") || word_at(payload, i, "psk") || word_at(payload, i, "private_key"))
          return true;
        break;
      case 's':
        if (word_at(payload, i, "secret")) return true;
        break;
      case 't':
        if (word_at(payload, i, "token")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// false when a secret could not be replaced (no memory): nothing of the
// message may be recorded then. *replaced counts the members replaced.
bool mask_tree(cJSON* node, int* replaced) {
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
      ++*replaced;
      continue;
    }
    if (!mask_tree(child, replaced)) return false;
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
  storage->clear();
  if (root == nullptr) {
    *flags |= flag_masked;  // the whole payload is held back
    return {};
  }
  std::unique_ptr<cJSON, json_deleter> copy(cJSON_Duplicate(root, true));
  int replaced = 0;
  if (!copy || !mask_tree(copy.get(), &replaced)) {
    *flags |= flag_masked;
    return {};
  }
  // No secret member after all ("passenger", a backslash in a name): kept
  // as it came, not printed again.
  if (replaced == 0) return payload;
  *flags |= flag_masked;
  std::unique_ptr<char, text_deleter> text(cJSON_PrintUnformatted(copy.get()));
  if (text) storage->assign(text.get());
  return *storage;
}

}  // namespace blackbox
