/*
 * Program entry: passes the arguments to run_app, which never returns.
 */
#include "app/lib.h"

int main(int argc, char** argv) { tessarin::run_app(argc, argv); }
