// Build-time settings: the hosted backend this build talks to by default. A build may override them with
// -DOMBREL_BUILTIN_API_BASE=... and -DOMBREL_BUILTIN_ANON_KEY=... .
#pragma once

#include <string_view>

#ifndef OMBREL_BUILTIN_API_BASE
#define OMBREL_BUILTIN_API_BASE "https://qrvnombrelworker0001.supabase.co"
#endif
#ifndef OMBREL_BUILTIN_ANON_KEY
#define OMBREL_BUILTIN_ANON_KEY "sb_publishable_Ombrel0Worker0Publishable0Key01"
#endif

namespace ombrel::config {

inline constexpr std::string_view kBuiltinApiBase = OMBREL_BUILTIN_API_BASE;
inline constexpr std::string_view kBuiltinAnonKey = OMBREL_BUILTIN_ANON_KEY;

// The environment variable that replaces the built-in publishable key as the default.
inline constexpr const char* kAnonKeyVariable = "OMBREL_ANON_KEY";

}  // namespace ombrel::config
