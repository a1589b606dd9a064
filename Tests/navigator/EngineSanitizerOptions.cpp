// The main window opens terminal sessions whose chat surface runs the real web engine, whose
// Chromium frees some of its own objects through a base of another size (a new/delete size mismatch
// inside the engine, never in our code). Only this executable turns that one check off.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
