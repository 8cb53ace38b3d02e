/*
 * Passes the command line on; main returns 0 if run returns.
 */
#include "shell/process_start.h"

int main(int argc, char** argv) { vt::shell::run(argc, argv); }
