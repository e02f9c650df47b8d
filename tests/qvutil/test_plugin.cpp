// A library for the loading tests. It refers to a function that nothing defines: loading
// resolves functions lazily, so it loads as long as that one is never called.
extern "C" int qv_test_plugin_undefined(void);

extern "C" int qv_test_plugin_answer(void) { return 42; }
extern "C" int qv_test_plugin_never_called(void) { return qv_test_plugin_undefined(); }
