#include "platform/TextEncoding.h"

#include <QStringDecoder>

namespace {

// Windows-1252 differs from Latin-1 only in 80 to 9F; its five unassigned
// bytes there map to the control characters of the same value, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString FromWindows1252(const std::string& bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (unsigned char byte : bytes) {
    text.append(byte >= 0x80 && byte <= 0x9F ? QChar(kCp1252High[byte - 0x80]) : QChar(byte));
  }
  return text;
}

}  // namespace

std::string CommentBytes(const QString& text) { return text.toUtf8().toStdString(); }

QString CommentText(const std::string& bytes) {
  const std::string shown = bytes.substr(0, bytes.find('\0'));
  QStringDecoder utf8(QStringDecoder::Utf8,
                      QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = utf8(QByteArrayView(shown.data(), static_cast<qsizetype>(shown.size())));
  return utf8.hasError() ? FromWindows1252(shown) : text;
}
