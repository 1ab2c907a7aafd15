// A comment is bytes. Text typed into the program is stored as UTF-8; a
// comment read back is shown as CommentTextUtf8 decides.
#pragma once

#include <QString>
#include <string>

std::string CommentBytes(const QString& text);
// Only the bytes before a zero byte are shown.
QString CommentText(const std::string& bytes);
