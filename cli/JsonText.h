// JSON strings for the lines `decode --json` writes. JSON text is Unicode, so
// whatever is not UTF-8 is shown the way the window shows comment bytes, and
// the exact bytes go beside it in base64.
#pragma once

#include <string>

// `utf8` as a quoted JSON string: quotes and backslashes escaped, control
// characters too (C0, DEL and U+0080 to U+009F, as \u escapes where JSON has
// no short form), so that no raw control byte is written; everything else as
// it is.
std::string JsonQuoted(const std::string& utf8);

// `bytes` in base64 (RFC 4648, with padding).
std::string Base64(const std::string& bytes);

// The members naming a file: "path", and "path_base64" when the path is not
// UTF-8 and so "path" is not its bytes.
std::string JsonPathMembers(const std::string& path);

// The members holding a comment: "comment", and "comment_base64" when the
// comment's bytes are not exactly the UTF-8 of "comment" (not UTF-8, a zero
// byte that ends the text, a byte order mark).
std::string JsonCommentMembers(const std::string& comment);
