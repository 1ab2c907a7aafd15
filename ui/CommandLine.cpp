#include "CommandLine.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

const char kProgram[] = "watermarking";
constexpr int kUsageError = 2;

// The arguments as QCommandLineParser takes them; entry i is argv[i].
QStringList ArgumentList(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

void Print(std::FILE* stream, const QString& text) { std::fputs(text.toLocal8Bit(), stream); }

// The help, its usage line naming the program: before the application
// object exists the parser has no name for it.
QString HelpText(const QCommandLineParser& parser) {
  QString text = parser.helpText();
  const qsizetype name = text.indexOf(QLatin1Char(' ')) + 1;
  const qsizetype end = text.indexOf(QLatin1Char(' '), name);
  return name > 0 && end > name ? text.replace(name, end - name, QLatin1String(kProgram)) : text;
}

}  // namespace

TCommandLine::TCommandLine()
    : help_(parser_.addHelpOption()), version_(parser_.addVersionOption()) {
  parser_.setApplicationDescription(
      QStringLiteral("Hide a line of text in a JPEG file's comment and read it back.\n"
                     "Opens its window in the current folder, or on PATH."));
  parser_.addPositionalArgument(
      QStringLiteral("PATH"),
      QStringLiteral("A JPEG file, selected in its folder as a click on it would, or a folder."),
      QStringLiteral("[PATH]"));
}

std::optional<int> TCommandLine::AnswerWithoutDisplay(int argc, char** argv) {
  // Options of the toolkit's own (-platform NAME) are not known yet and fail
  // this first reading; help and version are read all the same.
  parser_.parse(ArgumentList(argc, argv));
  if (parser_.isSet(help_)) {
    Print(stdout, HelpText(parser_));
    return 0;
  }
  if (parser_.isSet(version_)) {
    Print(stdout, QStringLiteral("%1 %2\n").arg(QLatin1String(kProgram),
                                                QLatin1String(WATERMARKING_VERSION)));
    return 0;
  }
  return std::nullopt;
}

std::optional<int> TCommandLine::Read(int argc, char** argv) {
  const QStringList arguments = ArgumentList(argc, argv);
  QString error;
  if (!parser_.parse(arguments))
    error = parser_.errorText();
  else if (parser_.positionalArguments().size() > 1)
    error = QStringLiteral("Give one PATH at most.");
  if (!error.isEmpty()) {
    Print(stderr, QStringLiteral("%1: %2\n%3\n")
                      .arg(QLatin1String(kProgram), error, HelpText(parser_).section('\n', 0, 0)));
    return kUsageError;
  }
  // The toolkit's own options are known only now; Qt prints them and exits.
  if (parser_.isSet(QStringLiteral("help-all"))) parser_.process(arguments);
  // The bytes of the argument the parser took as PATH: the last one that
  // reads as it, since an option's text can only come before it.
  if (!parser_.positionalArguments().isEmpty())
    path_ = argv[arguments.lastIndexOf(parser_.positionalArguments().front())];
  return std::nullopt;
}
