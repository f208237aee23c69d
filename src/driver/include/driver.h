// The program's entry: reads the command line into a run plan and follows
// it, from the lock of the working folder to the last frame file.
#ifndef DRIVER_H
#define DRIVER_H

// Exit statuses of a run.
constexpr int BRUNDAL_SUCCESS = 0;
constexpr int BRUNDAL_FAILURE = 1;

// Runs the whole job; returns the process exit status.
int brundal_main(int argc, char **argv);

#endif
