/*
 * Passes the command line on; falling off main's end returns status 0.
 */
#include "frontend/driver.h"

int main(int argc, char **argv) { converter_main(argc, argv); }
