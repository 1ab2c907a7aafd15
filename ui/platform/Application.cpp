#include "platform/Application.h"

#include <QFileInfo>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "platform/Dialogs.h"

namespace {

// Runs its action once the window it watches is exposed, then goes.
class ExposeWatch : public QObject {
 public:
  ExposeWatch(QWindow* window, std::function<void()> action)
      : QObject(window), action_(std::move(action)) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWindow*>(watched);
    if (event->type() == QEvent::Expose && window->isExposed()) {
      window->removeEventFilter(this);
      QTimer::singleShot(0, window, std::move(action_));
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> action_;
};

}  // namespace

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

void RunWhenExposed(QWidget& window, std::function<void()> action) {
  QWindow* handle = window.windowHandle();
  if (handle && !handle->isExposed())
    new ExposeWatch(handle, std::move(action));
  else
    QTimer::singleShot(0, &window, std::move(action));
}
