// How the command shows text that comes from outside, a comment or a path,
// on a terminal or in a pipe alike: as UTF-8 (Windows-1252 when the bytes are
// not UTF-8), with every control character written as a C escape, so that no
// comment or file name can move the cursor, retitle the terminal, write the
// clipboard or forge a line. A backslash is doubled, so the escaped form
// reads back to one text only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// A control character in UTF-8 text: C0, DEL, or U+0080 to U+009F (C1),
// which a terminal acts on like an escape byte.
struct TControl {
  unsigned code;       // U+0000 to U+009F
  std::size_t length;  // its bytes in UTF-8: 1, or 2 for C1
};

// The control character that starts at `at` in `utf8`, if one does.
std::optional<TControl> ControlAt(const std::string& utf8, std::size_t at);

enum class TLineBreaks {
  Escaped,  // LF as \n, CR as \r: the text stays on one line
  Kept,     // LF and CR LF stay line breaks; a lone CR is still \r
};

// `utf8` with its controls escaped: \a \b \t \n \v \f \r, the other C0
// controls and DEL in octal as \033, U+0080 to U+009F as \x80 to \x9f.
std::string EscapedText(const std::string& utf8, TLineBreaks lineBreaks);

// Bytes meant as text, a path or a message naming one: as they are when they
// are UTF-8, otherwise each byte as its Windows-1252 character, the way older
// systems named files. Not escaped: for JSON, which escapes by its own rules.
std::string TextUtf8(const std::string& bytes);

// A path or a message as printed on a line of the command's own.
std::string ShownPath(const std::string& bytes);

// A comment as printed: its text as the window shows it, escaped.
std::string ShownComment(const std::string& bytes, TLineBreaks lineBreaks);
