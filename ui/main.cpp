#include <QTimer>

#include "CommandLine.h"
#include "ImageWin.h"
#include "platform/Application.h"

int main(int argc, char* argv[]) {
  TCommandLine commandLine;
  if (const auto status = commandLine.AnswerWithoutDisplay(argc, argv)) return *status;
  TApplication application(argc, argv);
  if (const auto status = commandLine.Read(argc, argv)) return *status;
  TImageForm ImageForm;
  ImageForm.show();
  // Once the loop runs, so that an error box comes up over the shown window.
  if (!commandLine.Path().isEmpty())
    QTimer::singleShot(0, &ImageForm, [&] { ImageForm.OpenPath(commandLine.Path()); });
  application.exec();
  return 0;
}
