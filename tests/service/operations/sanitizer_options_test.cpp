// Sanitizer settings of the program of the operations under the ciphers with
// a MAC (one definition per program: add further suppressions here, not in
// another file). A case that uses such a cipher belongs to this program: in
// another, the leak checker reports the engine's leak below.
//
// The GOST engine (3.0.1) leaks one object identifier each time a cipher with
// a MAC handles its unprotected attributes; the leak is the engine's, so the
// leak checker passes over it. libcrypto has no frame pointers, so
// allocations are unwound the slow way to see that frame.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gost2015_process_unprotected_attributes\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
