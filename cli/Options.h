// What the command line asks for, once parsed and checked.
#pragma once

#include <string>
#include <vector>

struct TOptions {
  bool recursive = false;
  bool followLinks = false;  // -L: links met in a walk are followed
  // -x: a walk passes over folders on another file system than its PATH's.
  bool oneFileSystem = false;
  bool json = false;
  bool raw = false;
  unsigned jobs = 1;
  bool dryRun = false;
  bool quiet = false;
  bool verbose = false;
  // Each new file gets its original's access and modification times (-p).
  bool keepTimes = false;
  std::string comment;             // the bytes an embed stores; empty for a remove
  std::vector<std::string> paths;  // as given, bytes and all
};
