#pragma once
// The service's web origin, fixed at build time, and the addresses built on it.

#include <string>
#include <string_view>

namespace kelvara {

inline constexpr std::string_view kServiceOrigin = KELVARA_SERVICE_ORIGIN;

inline std::string app_url() { return std::string(kServiceOrigin) + "/app"; }
inline std::string desktop_auth_url() { return std::string(kServiceOrigin) + "/desktop-auth"; }

}  // namespace kelvara
