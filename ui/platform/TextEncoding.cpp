/*
 * Converts comments between QString and bytes.
 */
#include "platform/TextEncoding.h"

#include "CommentText.h"

std::string CommentBytes(const QString& text) { return text.toUtf8().toStdString(); }

QString CommentText(const std::string& bytes) {
  // fromStdString reads UTF-8, so CommentTextUtf8 must run first.
  return QString::fromStdString(CommentTextUtf8(bytes));
}
