// ThreadSanitizer's defaults for the programs that run Qt: Qt is not built for the sanitizer.
#if defined(__SANITIZE_THREAD__)
// Qt frees, on its own pool threads, memory that the main thread allocated; Qt's futex-based locks
// are invisible to the sanitizer, so every such hand-over looks like a race. Accesses made from
// uninstrumented libraries are left out; everything in this program stays checked. TSAN_OPTIONS
// still adds to or overrides these.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
