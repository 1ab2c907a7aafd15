#include <cstdio>
#include <cstdlib>

#include "CommandLine.h"
#include "ImageWin.h"
#include "platform/Application.h"
#include "platform/DriveWait.h"

int main(int argc, char* argv[]) {
  TCommandLine commandLine;
  if (const auto status = commandLine.AnswerWithoutDisplay(argc, argv)) return *status;
  TApplication application(argc, argv);
  if (const auto status = commandLine.Read(argc, argv)) return *status;
  TImageForm ImageForm;
  ImageForm.show();
  if (!commandLine.Path().isEmpty()) ImageForm.OpenPathWhenShown(commandLine.Path());
  application.exec();
  // A thread that waits on a drive that does not answer can be neither
  // ended nor waited for: the process ends without them.
  if (DriveWait::Outstanding() > 0) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
