// Whether this build runs under AddressSanitizer, whichever compiler made it: g++ says so with __SANITIZE_ADDRESS__,
// clang 16 only through __has_feature(address_sanitizer).
#pragma once

namespace tarq::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tarq::testing
