#include "platform/Application.h"

#include <QFileInfo>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/DriveWait.h"

namespace {

// What Qt says while the application object opens the display: held back,
// since a failure to open one comes as several lines before Qt's own fatal
// one, and passed on once the display is open.
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};

std::vector<HeldMessage> held;
QtMessageHandler previousHandler = nullptr;
QByteArray program;

// The variables that tell Qt where to show the window, as they are set.
QByteArray DisplaySettings() {
  QByteArrayList settings;
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) settings << QByteArray(name) + "=\"" + value + '"';
  }
  return settings.isEmpty() ? "DISPLAY and WAYLAND_DISPLAY are unset" : settings.join(", ");
}

// `text` broken at spaces into lines of 80 columns at most, as a terminal
// shows them, the lines after the first indented; a longer word stays whole.
QByteArray WrappedForTerminal(const QByteArray& text) {
  constexpr int kColumns = 80;
  const QByteArray indent = "  ";
  QByteArray wrapped;
  qsizetype column = 0;
  for (const QByteArray& word : text.split(' ')) {
    if (column > 0 && column + 1 + word.size() > kColumns) {
      wrapped += '\n' + indent;
      column = indent.size();
    } else if (column > 0) {
      wrapped += ' ';
      ++column;
    }
    wrapped += word;
    column += word.size();
  }
  return wrapped + '\n';
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const QByteArray message = program + ": needs a display for its window and cannot open one (" +
                               DisplaySettings() +
                               "); the watermark command does the same work without a window";
    std::fputs(WrappedForTerminal(message).constData(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  held.push_back(HeldMessage{type, context.category, text});
}

// Installs the handler that holds messages back, before the application
// object opens the display; gives `argc` back for its constructor.
int& OpeningDisplay(int& argc, char** argv) {
  program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toLocal8Bit();
  previousHandler = qInstallMessageHandler(HoldMessage);
  return argc;
}

void DisplayOpened() {
  qInstallMessageHandler(previousHandler);
  for (const HeldMessage& message : held) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    qt_message_output(message.type, context, message.text);
  }
  held.clear();
}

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

TApplication::TApplication(int& argc, char** argv)
    : QApplication(OpeningDisplay(argc, argv), argv) {
  DisplayOpened();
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
  // The user ended a wait with Escape, and knows why nothing happened.
  if (dynamic_cast<const DriveWait::EWaitEnded*>(&error)) return;
  ShowErrorBox(ErrorText(QString::fromUtf8(error.what())));
}

void RunWhenExposed(QWidget& window, std::function<void()> action) {
  QWindow* handle = window.windowHandle();
  if (handle && !handle->isExposed())
    new ExposeWatch(handle, std::move(action));
  else
    QTimer::singleShot(0, &window, std::move(action));
}
