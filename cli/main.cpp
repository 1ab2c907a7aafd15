/*
 * Passes the arguments on; Run's result becomes the exit status.
 */
#include "CommandLine.h"

int main(int argc, char** argv) { return TCommandLine().Run(argc, argv); }
