// Sorvane: sorts the incoming proxy list into the four category files,
// archives it and runs the deduplicator.
#include "sorter/sorter_run.h"

int main(int argc, char** argv) { return RunSorter(argc, argv); }
