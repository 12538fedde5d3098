// Qt's offscreen platform plugin never frees its screen and cursor objects,
// and fontconfig keeps its caches to the end of the process.
// LeakSanitizer reads these hooks at start-up; the slow unwinder lets the
// suppression see the plugin's frames below Qt's own.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\nleak:libfontconfig.so\n";
}
