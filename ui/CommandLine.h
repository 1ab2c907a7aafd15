// The window's command line, `watermarking [PATH]`, read in two steps: --help
// and --version are answered before the application object exists, so that
// they need no display; the rest is read once the application object has
// taken its own options (-platform, -style, ...) out of argv.
#pragma once

#include <QByteArray>
#include <QCommandLineParser>
#include <optional>

class TCommandLine {
 public:
  TCommandLine();

  // Prints the help or the version when asked for and gives the exit
  // status; nothing when the window is to start.
  std::optional<int> AnswerWithoutDisplay(int argc, char** argv);
  // Reads what is left of argv; on a usage error prints it to the standard
  // error and gives the exit status 2.
  std::optional<int> Read(int argc, char** argv);

  // The PATH given, as its bytes (a name need not be UTF-8); empty when none.
  QByteArray Path() const { return path_; }

 private:
  QCommandLineParser parser_;
  QCommandLineOption help_;
  QCommandLineOption version_;
  QByteArray path_;
};
