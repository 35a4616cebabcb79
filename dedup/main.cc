// Mellick: rewrites the four category files without empty lines and
// without repeats.
#include "dedup/deduplicator.h"

int main(int argc, char** argv) { return RunDeduplicator(argc, argv); }
