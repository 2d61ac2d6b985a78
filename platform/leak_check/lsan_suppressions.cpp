// Fontconfig keeps its caches until the process ends and never frees them,
// which the leak checker would report at exit of every program that drew
// text. The checker reads this from the program itself as it starts, so
// each program that may show the prompt links this file (wq_leak_suppressions),
// never a library it loads later.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
