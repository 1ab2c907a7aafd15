#include "ImageWin.h"
#include "platform/Application.h"

int main(int argc, char* argv[]) {
  TApplication application(argc, argv);
  TImageForm ImageForm;
  ImageForm.show();
  application.exec();
  return 0;
}
