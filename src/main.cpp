/*
 * Runs the application; a normal return from it exits with status 0.
 */
#include "app/run.h"

int main() { app::run(); }
