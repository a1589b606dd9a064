// Qt WebEngine's Chromium frees some of its own objects through a base of another size, which
// AddressSanitizer reports as a new/delete size mismatch inside the engine (never in our code).
// This executable alone runs the real engine, so only here is that one check off; ASAN_OPTIONS
// from the environment still applies on top.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
