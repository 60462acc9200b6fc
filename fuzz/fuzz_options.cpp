// Sanitizer defaults of every fuzz target (ASAN_OPTIONS still overrides
// them). A quarantine of 256 MB makes nearly every allocation touch fresh
// pages, which triples the cost of an input; 16 MB still holds freed blocks
// over many inputs' worth of allocations.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
