// A stand-in for the deduplicator in tests of the sorter alone: started as
// the sorter starts its deduplicator, it changes nothing and exits 0, so
// that the files compared are the sorter's own.
int main() { return 0; }
