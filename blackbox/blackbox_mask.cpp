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

bool equal_ci(const char* name, std::string_view word) {
  size_t k = 0;
  for (; name[k] != '\0'; ++k)
    if (k == word.size() || lower(name[k]) != word[k]) return false;
  return k == word.size();
}

// The freshness proof's token (a number, head.fresh.token) is no secret:
// every probe of the vehicle publishes it. As written by the operators,
// "fresh":{"token":<digits>, it keeps the fast path.
constexpr std::string_view c_proof_before = "\"fresh\":{\"";
bool proof_token_at(std::string_view payload, size_t i) {
  if (i < c_proof_before.size()) return false;
  for (size_t k = 0; k < c_proof_before.size(); ++k)
    if (lower(payload[i - c_proof_before.size() + k]) != c_proof_before[k]) return false;
  const size_t after = i + 5;  // past "token"
  return payload.size() > after + 2 && payload[after] == '"' && payload[after + 1] == ':' && payload[after + 2] >= '0' &&
         payload[after + 2] <= '9';
}

bool proof_token(const cJSON* parent, const cJSON* member) {
  return cJSON_IsNumber(member) && parent->string != nullptr && equal_ci(parent->string, "fresh") &&
         equal_ci(member->string, "token");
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
        if (word_at(payload, i, "token") && !proof_token_at(payload, i)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// false when a secret could not be replaced (no memory): nothing of the
// message may be recorded then.
bool mask_tree(cJSON* node) {
  for (cJSON* child = node->child; child != nullptr; child = child->next) {
    if (child->string != nullptr && secret_member(child->string) && !proof_token(node, child)) {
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
