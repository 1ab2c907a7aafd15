// How the bytes of a comment are shown as text, the same in the window and
// in the command line: as UTF-8 when they are valid UTF-8, otherwise byte by
// byte in Windows-1252, the code page older Windows programs wrote in. Only
// the bytes before a zero byte are shown.
#pragma once

#include <string>

// The comment's text, encoded as UTF-8.
std::string CommentTextUtf8(const std::string& bytes);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(const std::string& bytes);
