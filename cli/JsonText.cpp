#include "JsonText.h"

#include <cstdio>

#include "CommentText.h"

namespace {

constexpr unsigned char kFirstPrintable = 0x20;

// The escapes JSON has a short form for.
const char* ShortEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace

std::string JsonQuoted(const std::string& utf8) {
  std::string quoted = "\"";
  for (char c : utf8) {
    if (const char* escape = ShortEscape(c)) {
      quoted += escape;
    } else if (static_cast<unsigned char>(c) < kFirstPrintable) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Only a comment stops at a zero byte or drops a byte order mark, so the
// comment conversion is asked only for what is not UTF-8, up to its first zero.
std::string TextUtf8(const std::string& bytes) {
  return IsValidUtf8(bytes) ? bytes : CommentTextUtf8(bytes);
}
