/*
 * Provides the process's main, passing arguments and exit code through unchanged.
 */
#include "entrypoint/entrypoint.h"

int main(int argc, char **argv) { return entrypoint_main(argc, argv); }
