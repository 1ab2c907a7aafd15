#include "ShownText.h"

#include <cstdio>

#include "CommentText.h"

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kLastC1 = 0x9F;
constexpr unsigned kFirstC1 = 0x80;

// The escapes C has a letter for.
const char* LetterEscape(unsigned code) {
  switch (code) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

// Octal for C0 and DEL, as rdjpgcom writes a byte; hex for C1, which is a
// character, not a byte, of the text shown.
void AppendEscape(unsigned code, std::string& out) {
  if (const char* escape = LetterEscape(code)) {
    out += escape;
    return;
  }
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, code >= kFirstC1 ? "\\x%02x" : "\\%03o", code);
  out += escaped;
}

bool IsLineBreakAt(const std::string& utf8, std::size_t at) {
  return utf8[at] == '\n' || (utf8[at] == '\r' && at + 1 < utf8.size() && utf8[at + 1] == '\n');
}

}  // namespace

std::optional<TControl> ControlAt(const std::string& utf8, std::size_t at) {
  const auto byte = static_cast<unsigned char>(utf8[at]);
  if (byte < kFirstPrintable || byte == kDelete) return TControl{byte, 1};
  if (byte != kC1Lead || at + 1 >= utf8.size()) return std::nullopt;
  const auto next = static_cast<unsigned char>(utf8[at + 1]);
  if (next < kFirstC1 || next > kLastC1) return std::nullopt;
  return TControl{next, 2};
}

std::string EscapedText(const std::string& utf8, TLineBreaks lineBreaks) {
  std::string shown;
  shown.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const std::optional<TControl> control = ControlAt(utf8, at);
    if (lineBreaks == TLineBreaks::Kept && IsLineBreakAt(utf8, at)) {
      shown += utf8[at];
    } else if (control) {
      AppendEscape(control->code, shown);
      at += control->length - 1;
    } else if (utf8[at] == '\\') {
      shown += "\\\\";
    } else {
      shown += utf8[at];
    }
  }
  return shown;
}

// Only a comment stops at a zero byte or drops a byte order mark, so the
// comment conversion is asked only for what is not UTF-8, up to its first zero.
std::string TextUtf8(const std::string& bytes) {
  return IsValidUtf8(bytes) ? bytes : CommentTextUtf8(bytes);
}

std::string ShownPath(const std::string& bytes) {
  return EscapedText(TextUtf8(bytes), TLineBreaks::Escaped);
}

std::string ShownComment(const std::string& bytes, TLineBreaks lineBreaks) {
  return EscapedText(CommentTextUtf8(bytes), lineBreaks);
}
