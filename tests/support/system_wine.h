#pragma once

// Debian's Wine as the compatibility layer of tests that run the real demo
// Game.exe: a layer whose wine64 and wineserver hand over to it, and one Wine
// prefix set up once and copied where a test is not about the set-up itself
// (each real set-up costs 7 to 60 s).

#include <filesystem>

namespace velmora::test {

inline constexpr const char* kSystemWine = "/usr/lib/wine/wine64";
inline constexpr const char* kSystemWineServer = "/usr/lib/wine/wineserver";

// The layer's programs: the system's Wine, kept from adding desktop menu
// entries, and its server.
inline constexpr const char* kSystemWineLoader =
    "#!/bin/sh\n"
    "WINEDLLOVERRIDES=\"winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}\"\n"
    "export WINEDLLOVERRIDES\n"
    "exec /usr/lib/wine/wine64 \"$@\"\n";
inline constexpr const char* kSystemWineServerScript = "#!/bin/sh\nexec /usr/lib/wine/wineserver \"$@\"\n";

// Waits (up to two minutes) until Wine has left `prefix`: its wineserver gone.
void waitForWineServer(const std::filesystem::path& prefix);

// A prefix set up by the system's Wine, made once per Wine build and user in
// the temporary folder; empty when Wine is missing or cannot set one up.
std::filesystem::path preparedPrefix();

// Puts the layer (its marker `layerVersion`) into `gameFolder` as a run
// installs it, with a copy of the prepared prefix recorded as set up for it.
// False when there is no prepared prefix.
bool installLayerWithPreparedPrefix(const std::filesystem::path& gameFolder, const std::string& layerVersion);

}  // namespace velmora::test
