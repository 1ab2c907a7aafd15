// Stores a comment in one file the way the window does:
//   embed_once PATH COMMENT
#include <cstdio>
#include <exception>

#include "JPGComment.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH COMMENT\n", argv[0]);
    return 2;
  }
  TJPGComment jpg;
  jpg.FileName = argv[1];
  jpg.Comment = argv[2];
  try {
    jpg.WriteComment();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
