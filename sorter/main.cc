// Sorvane: sorts the incoming proxy list into the four category files,
// archives it and starts the deduplicator.
#include "sorter/sorter_run.h"

int main() { return RunSorter(); }
