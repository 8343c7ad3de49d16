// The start-up sweep: once per launch, removes from the app-data folder what
// no send and no recent draft needs any more: journals of finished,
// acknowledged or stale sessions (a session that only awaits its verdict, or
// that ended "expired", is aged from its creation, any other from its last
// save) and journals that were read whole but do not parse; staging folders
// (transcoded copies) that neither a kept journal nor a recent draft names,
// judged only when every journal could be read; hidden partial copies of
// transcode jobs and temporary files of atomic writes that no write of this
// run has claimed (temporaries.hpp); thumbnails older than MAX_AGE.
//
// The setup hook runs startup_sweep on a detached thread of its own; nothing
// waits for it; it races benignly with the engine and the transcode queue,
// whose hidden files it leaves alone by their claims. It reports nothing and ignores every failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace ostrel::commands {

namespace fs = std::filesystem;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline WallClock wall_clock() { return [] { return std::chrono::system_clock::now(); }; }

// 14 days.
inline constexpr std::chrono::seconds MAX_AGE{1209600};

// True when the path's modification time (links followed) lies more than
// MAX_AGE before now; false when not, when it lies in the future, and on
// every error.
bool older_than_max(const fs::path& path, const WallClock& now = wall_clock());

void startup_sweep(const WallClock& now = wall_clock());

}  // namespace ostrel::commands
