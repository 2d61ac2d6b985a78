// Fontconfig keeps its caches until the process ends and never frees them,
// which the leak checker would report at exit of every program that drew text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
