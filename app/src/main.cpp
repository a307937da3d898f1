/*
 * Hands control to `run_app`, which ends the process itself.
 */
#include "lib.hpp"

int main() { lodera::run_app(); }
