// Used only while the app-data module is not part of the build: the folder
// the page's asset scheme and the instance lock need, computed the same way
// ($HOME, else the password database, joined with the identifier's folder).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/paths.hpp"

namespace ostrel::paths {

Result<fs::path> app_dir() {
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : "";
  if (base.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) base = pw->pw_dir;
  }
  if (base.empty()) return fail("no home directory");
  return fs::path(base) / ".local/share/com.corvane.contractor";
}

}  // namespace ostrel::paths
