/*
 * Starts the program by handing control to kelvara::run, then exits with status zero.
 */
#include "lib/run.hpp"

int main() {
  kelvara::run();
  return 0;
}
