// JSON strings for the lines `decode --json` writes. JSON text is Unicode, so
// whatever is not UTF-8 is shown the way the window shows comment bytes.
#pragma once

#include <string>

// `utf8` as a quoted JSON string: quotes, backslashes and control characters
// escaped, everything else as it is.
std::string JsonQuoted(const std::string& utf8);

// Bytes meant as text, a path or a message naming one: as they are when they
// are UTF-8, otherwise each byte as its Windows-1252 character, the way older
// systems named files.
std::string TextUtf8(const std::string& bytes);
