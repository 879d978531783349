/*
 * Program entry that hands argc and argv unchanged to DravixMain and returns its result.
 */
#include "queue/app/DravixModule.h"

int main(int argc, char** argv) { return DravixMain(argc, argv); }
