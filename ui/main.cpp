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
  if (!commandLine.Paths().isEmpty()) ImageForm.OpenPathsWhenShown(commandLine.Paths());
  application.exec();
  return 0;
}
