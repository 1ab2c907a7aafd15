#include "JsonText.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "CommentText.h"
#include "ShownText.h"

namespace {

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64Bytes = 3;  // a group of 3 bytes gives 4 digits of 6 bits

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

// JSON requires only C0 to be escaped; DEL and C1 are escaped too, as a
// terminal acts on them just the same.
std::string JsonQuoted(const std::string& utf8) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const std::optional<TControl> control = ControlAt(utf8, at);
    if (const char* escape = ShortEscape(utf8[at])) {
      quoted += escape;
    } else if (control) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", control->code);
      quoted += escaped;
      at += control->length - 1;
    } else {
      quoted += utf8[at];
    }
  }
  return quoted + "\"";
}

std::string Base64(const std::string& bytes) {
  std::string encoded;
  encoded.reserve((bytes.size() + kBase64Bytes - 1) / kBase64Bytes * 4);
  for (std::size_t at = 0; at < bytes.size(); at += kBase64Bytes) {
    const std::size_t count = std::min(kBase64Bytes, bytes.size() - at);
    unsigned long group = 0;
    for (std::size_t i = 0; i < kBase64Bytes; ++i) {
      group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    // `count` bytes fill count + 1 digits; padding stands for the rest.
    for (std::size_t i = 0; i <= kBase64Bytes; ++i) {
      encoded += i <= count ? kBase64Digits[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return encoded;
}

std::string JsonPathMembers(const std::string& path) {
  std::string members = "\"path\":" + JsonQuoted(TextUtf8(path));
  if (!IsValidUtf8(path)) members += ",\"path_base64\":" + JsonQuoted(Base64(path));
  return members;
}

std::string JsonCommentMembers(const std::string& comment) {
  const std::string text = CommentTextUtf8(comment);
  std::string members = "\"comment\":" + JsonQuoted(text);
  if (text != comment) members += ",\"comment_base64\":" + JsonQuoted(Base64(comment));
  return members;
}
