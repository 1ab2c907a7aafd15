#include "CommandLine.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

const char kProgram[] = "watermarking";
constexpr int kUsageError = 2;

// The options the toolkit takes out of argv when the application object is
// made, as Qt 6 lists them under --help-all (with its X11 aliases) and its
// widget options besides. They are declared here so that a command line
// can be judged before there is an application object, and so a display.
struct ToolkitOption {
  const char* name;
  const char* valueName;  // empty for a switch
  const char* description;
};

const ToolkitOption kToolkitOptions[] = {
    {"qmljsdebugger", "value", "Activates the QML/JS debugger with a specified port."},
    {"platform", "platformName[:options]", "QPA plugin."},
    {"platformpluginpath", "path", "Path to the platform plugins."},
    {"platformtheme", "theme", "Platform theme."},
    {"plugin", "plugin", "Additional plugins to load, can be specified multiple times."},
    {"qwindowgeometry", "geometry", "Window geometry for the main window, like 100x100+50+50."},
    {"qwindowicon", "icon", "Default window icon."},
    {"qwindowtitle", "title", "Title of the first window."},
    {"reverse", "", "Sets the application's layout direction to Qt::RightToLeft."},
    {"session", "session", "Restores the application from an earlier session."},
    {"display", "display", "Display name, overrides $DISPLAY (X11)."},
    {"name", "name", "Instance name according to ICCCM 4.1.2.5 (X11)."},
    {"nograb", "", "Disable mouse grabbing (X11)."},
    {"dograb", "", "Force mouse grabbing, even when running in a debugger (X11)."},
    {"visual", "id", "ID of the X11 Visual to use."},
    {"geometry", "geometry", "Alias for --qwindowgeometry (X11)."},
    {"icon", "icon", "Alias for --qwindowicon (X11)."},
    {"title", "title", "Alias for --qwindowtitle (X11)."},
    {"style", "style", "Widget style."},
    {"stylesheet", "path", "Style sheet of the application."},
    {"widgetcount", "", "Prints the number of widgets left at exit."},
};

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

TCommandLine::TCommandLine() : TCommandLine(QCommandLineOption::HiddenFromHelp) {}

TCommandLine::TCommandLine(QCommandLineOption::Flags toolkitFlags)
    : help_(parser_.addHelpOption()), version_(parser_.addVersionOption()) {
  // -platform NAME, as Qt spells its own options, is one option, not -p -l -a ...
  parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser_.setApplicationDescription(
      QStringLiteral("Hide a line of text in a JPEG file's comment and read it back.\n"
                     "Opens its window in the current folder, or on PATH.\n"
                     "Several pictures of one folder open it with all of them selected."));
  for (const ToolkitOption& known : kToolkitOptions) {
    QCommandLineOption option(QLatin1String(known.name), QLatin1String(known.description),
                              QLatin1String(known.valueName));
    option.setFlags(toolkitFlags);
    parser_.addOption(option);
  }
  parser_.addPositionalArgument(
      QStringLiteral("PATH"),
      QStringLiteral("A JPEG file, selected in its folder as a click on it would, or a folder, "
                     "or a file:// URL."),
      QStringLiteral("[PATH...]"));
}

std::optional<int> TCommandLine::AnswerWithoutDisplay(int argc, char** argv) {
  if (const auto status = Check(ArgumentList(argc, argv))) return status;
  if (parser_.isSet(help_)) {
    Print(stdout, HelpText(parser_));
    return 0;
  }
  if (parser_.isSet(QStringLiteral("help-all"))) {
    Print(stdout, HelpText(TCommandLine(QCommandLineOption::Flags()).parser_));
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
  if (const auto status = Check(arguments)) return status;
  // The bytes of the arguments the parser took as PATHs, found from the
  // last one back, since an option's text can only come before them.
  const QStringList positional = parser_.positionalArguments();
  qsizetype from = arguments.size() - 1;
  for (qsizetype i = positional.size() - 1; i >= 0; --i) {
    from = arguments.lastIndexOf(positional[i], from);
    paths_.prepend(argv[from--]);
  }
  return std::nullopt;
}

// A usage error is printed to the standard error with the usage line.
std::optional<int> TCommandLine::Check(const QStringList& arguments) {
  QString error;
  if (!parser_.parse(arguments)) error = parser_.errorText();
  if (error.isEmpty()) return std::nullopt;
  Print(stderr, QStringLiteral("%1: %2\n%3\n")
                    .arg(QLatin1String(kProgram), error, HelpText(parser_).section('\n', 0, 0)));
  return kUsageError;
}
