// Terminal sessions with a chat surface run the real web engine in these tests too, whose Chromium
// frees some of its own objects through a base of another size (a new/delete size mismatch inside
// the engine, never in our code). Only this executable turns that one check off.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
