// A module without a resource table.
extern "C" __attribute__((visibility("default"))) int wq_plain_module_answer() { return 42; }
