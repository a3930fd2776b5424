// Addresses in the desktop window: the built-in UI lives under its own
// scheme (kivora://app/...), answered only from the files built into the
// program; a few kinds of outside address may be handed to the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivora::desktop {

inline constexpr const char* kAppScheme = "kivora";
inline constexpr const char* kStartUrl = "kivora://app/";

// The request path (with any query) of an address of the built-in UI, e.g.
// "kivora://app/assets/index.js" gives "/assets/index.js"; nullopt for any
// other address.
std::optional<std::string> appPath(std::string_view url);

// True for an "http:", "https:", "mailto:" or "tel:" address that can be
// handed to the system's default handler as it stands.
bool isExternalUrl(std::string_view url);

}  // namespace kivora::desktop
