/*
 * Uses ICU's full, locale-independent folding, which can change the length: "ß" and "SS" both give
 * "ss".
 */
#include "sync/case_twins.hpp"

#include <unicode/unistr.h>

namespace lodera::sync {

std::string fold_case(std::string_view text) {
  std::string folded;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .foldCase()
      .toUTF8String(folded);
  return folded;
}

} // namespace lodera::sync
