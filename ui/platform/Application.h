// The application object: its default failure handler, and its title, which
// it sets as the application's name for the dialogs to take.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>
#include <utility>

class TApplication : public QApplication {
 public:
  // Where no display can be opened, Qt ends the process with an abort and a
  // word about reinstalling; here the program says in one line that it
  // needs a display, and exits with status 1.
  TApplication(int& argc, char** argv);

  // An exception that escapes the handling of an event ends that handler
  // only: it is shown in an error box and the window carries on.
  bool notify(QObject* receiver, QEvent* event) override;

  // The executable's file name without its directory, cut at its first dot.
  static QString Title();
  // The default failure handler: shows the exception in a modal error box.
  static void ShowException(const std::exception& error);
  // The text of that box: the message, with a full stop added when its last
  // character sorts after ".".
  static QString ErrorText(const QString& message);

  // Runs an event handler of the program's own; what escapes it goes to the
  // default failure handler, before it can unwind through the toolkit.
  template <typename Handler>
  static void Dispatch(Handler&& handler) {
    try {
      std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
      ShowException(error);
    }
  }
};

// Runs `action` from the event loop once `window`, shown, is first exposed:
// by then a window manager has placed it.
void RunWhenExposed(QWidget& window, std::function<void()> action);

// Connects `signal` to a handler run through TApplication::Dispatch.
template <typename Sender, typename Signal, typename Handler>
void ConnectHandler(Sender* sender, Signal signal, QObject* context, Handler handler) {
  QObject::connect(sender, signal, context, [handler] { TApplication::Dispatch(handler); });
}
