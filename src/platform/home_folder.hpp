// The user's home folder: $HOME when it is set and not empty, else the home
// directory of the current user's password-database entry. The only place the
// backend reads an environment variable. Any thread.
#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

std::optional<std::string> home_folder();

}  // namespace ostrel::platform
