// A module for the module tests: one function and one datum to look up.
extern "C" __attribute__((visibility("default"))) int wq_test_module_answer() { return 42; }
extern "C" __attribute__((visibility("default"))) const char wq_test_module_name[] = "wq_test_module";
