#include "platform/Application.h"

#include <QFileInfo>

#include "platform/Dialogs.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(Title());
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
    return true;
  }
}

QString TApplication::Title() {
  return QFileInfo(applicationFilePath()).fileName().section(QLatin1Char('.'), 0, 0);
}

QString TApplication::ErrorText(const QString& message) {
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

void TApplication::ShowException(const std::exception& error) {
  ShowErrorBox(ErrorText(QString::fromUtf8(error.what())));
}
