// A module with no resource table, standing for the provider module in the
// prompt tests: lookups fall through it to the resource modules beside it.
extern "C" int wq_test_ui_library_marker() { return 1; }
