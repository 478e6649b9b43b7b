// The setup every fuzz target shares, run once by libFuzzer's initialize
// hook before the first input: a temporary data root (HOME and the data
// folders point into a fresh folder under $TMPDIR, removed at exit, by a
// path that reads the same on every run), the OS
// layer started, logging off (no console lines, no session log; the
// in-memory tail still fills), crashes left to the sanitizers and libFuzzer
// (which keep the input), and a thread context with roomy scratch arenas on
// the fuzzing thread. Targets only define LLVMFuzzerTestOneInput.
#pragma once
#include <string>

// The temporary data root of this run.
const std::string &fuzz_data_root();
