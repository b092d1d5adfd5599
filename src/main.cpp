/*
 * Hands the command line to program_main and returns its result as the exit status.
 */
#include "bootstrap/async_main.hpp"

int main(int argc, char** argv) { return korvane::bootstrap::program_main(argc, argv); }
