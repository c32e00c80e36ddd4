// The `ksd` program.
#include "main/ksd.h"

int main(int argc, char** argv) { ksd::run_process(argc, argv, ksd::default_bodies()); }
