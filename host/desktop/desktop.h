// kivora-billiard without a subcommand: the hall's window. The core runs on
// its own thread (an Asio io_context); the window's toolkit runs on the main
// thread; the bridge carries requests, replies and events between the two.
#pragma once

namespace kivora::desktop {

// Exit status when no display can be reached (sysexits' EX_UNAVAILABLE), so
// scripts can fall back to `serve`.
inline constexpr int kNoDisplayStatus = 69;

// Environment variable naming a script (a function body) that is run in the
// page once the floor is drawn; its JSON result is printed as
// "[desktop] probe: ...". Used by the end-to-end test.
inline constexpr const char* kProbeVariable = "KIVORA_DESKTOP_PROBE";
// The same for a script run once the page has first loaded, before any
// sign-in (the test that registers a new hall through the sign-in screen).
inline constexpr const char* kStartProbeVariable = "KIVORA_DESKTOP_START_PROBE";

// Opens the window on the local database and runs until it is closed.
// Answers the process exit status.
int runDesktop();

}  // namespace kivora::desktop
