// Leaks of system libraries that Qt and the sound output load (fontconfig keeps its caches to the end, SDL
// its audio driver tables); ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libSDL2\n"; }
