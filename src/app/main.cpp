/*
 * Starts the shell with the command line and app_hooks()'s hooks.
 */
#include "app/app_hooks.h"
#include "shell/process_start.h"

int main(int argc, char** argv) { vt::shell::run(argc, argv, vt::app::app_hooks()); }
