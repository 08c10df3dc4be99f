#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC,
// which the asan and tsan presets use, defines the first two macros; clang
// answers __has_feature). Tests that measure time or memory say less there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool UnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool UnderSanitizer = true;
#else
inline constexpr bool UnderSanitizer = false;
#endif
#else
inline constexpr bool UnderSanitizer = false;
#endif
