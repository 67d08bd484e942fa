// The security policy of the panel page, sent as the Content-Security-Policy of every HTML document.
#pragma once

namespace ombrel::platform {

// Everything from the page's own origin; inline styles and data: images and fonts besides. No inline
// script, no other origin: the page reaches the worker only through the bridge.
inline constexpr const char* kPanelContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self'";

}  // namespace ombrel::platform
