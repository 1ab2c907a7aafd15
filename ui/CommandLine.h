// The window's command line, `watermarking [PATH...]`, read in two steps: it is
// judged, and --help, --help-all, --version and usage errors answered, before
// the application object exists, so that none of them needs a display; the PATHs
// are read once the application object has taken its own options (-platform,
// -style, ...) out of argv.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QCommandLineParser>
#include <QStringList>
#include <optional>

class TCommandLine {
 public:
  TCommandLine();

  // Prints the help, the version or a usage error and gives the exit
  // status; nothing when the window is to start.
  std::optional<int> AnswerWithoutDisplay(int argc, char** argv);
  // Reads what is left of argv; on a usage error prints it to the standard
  // error and gives the exit status 2.
  std::optional<int> Read(int argc, char** argv);

  // The PATHs given, as their bytes (a name need not be UTF-8), in order.
  QByteArrayList Paths() const { return paths_; }

 private:
  // `toolkitFlags` hide the toolkit's own options from the help, or not.
  explicit TCommandLine(QCommandLineOption::Flags toolkitFlags);
  std::optional<int> Check(const QStringList& arguments);

  QCommandLineParser parser_;
  QCommandLineOption help_;
  QCommandLineOption version_;
  QByteArrayList paths_;
};
