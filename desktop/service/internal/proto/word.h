#pragma once

#include <algorithm>
#include <ostream>
#include <string>

#include "base/json.h"

namespace brindlex::proto {

// A string enumeration. It holds whatever text it was given, so that a refusal can quote it.
template <typename Vocabulary>
class Word {
 public:
  Word() = default;
  explicit Word(std::string text) : text_(std::move(text)) {}

  // Whether the text is exactly one of the vocabulary's.
  bool Valid() const { return std::ranges::count(Vocabulary::kWords, text_) > 0; }

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  auto operator<=>(const Word&) const = default;

  friend json::Value ToJson(const Word& word) { return word.text_; }
  friend Result<> FromJson(const json::Value& in, Word& word) {
    return json::DecodeInto(in, word.text_);
  }
  friend std::ostream& operator<<(std::ostream& out, const Word& word) { return out << word.text_; }

 private:
  std::string text_;
};

}  // namespace brindlex::proto
