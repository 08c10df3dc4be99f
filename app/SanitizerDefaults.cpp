// The sanitizer build's defaults for the program itself, so that it runs on a
// real X server with the same strict checks as the tests, and the same
// suppressions of third-party frames. The environment's ASAN_OPTIONS still
// overrides any of them.
extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1:check_initialization_order=1:"
           "suppressions=" ONDRAPEL_ASAN_SUPPRESSIONS;
}
