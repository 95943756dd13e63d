// Release 2.6.0.0 shares the detectors' fast forms with the current release: the same
// differential tests, built here against that release's internals, hold them to the plain
// reference forms under its own thresholds and validation.
#include "fast_paths_portable_test.cpp"
