/*
 * Hands the command line unchanged to brundal_main, whose result becomes the exit status.
 */
#include "driver.h"

int main(int argc, char **argv) { return brundal_main(argc, argv); }
