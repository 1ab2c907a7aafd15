// The window's command line, `watermarking [PATH]`, read in two steps: it is
// judged, and --help, --help-all, --version and usage errors answered, before
// the application object exists, so that none of them needs a display; PATH
// is read once the application object has taken its own options (-platform,
// -style, ...) out of argv.
#pragma once

#include <QByteArray>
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

  // The PATH given, as its bytes (a name need not be UTF-8); empty when none.
  QByteArray Path() const { return path_; }

 private:
  // `toolkitFlags` hide the toolkit's own options from the help, or not.
  explicit TCommandLine(QCommandLineOption::Flags toolkitFlags);
  std::optional<int> Check(const QStringList& arguments);

  QCommandLineParser parser_;
  QCommandLineOption help_;
  QCommandLineOption version_;
  QByteArray path_;
};
