// Paths that name something other than a regular file, for the tests of the
// footage readers: a folder, a UNIX socket, a link named like a clip to
// /dev/null, and /dev/null itself. None of them holds an unmended reader for
// ever, so a test fails rather than hangs; FIFOs and /dev/zero are tried
// through the driver, whose answer has a time limit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::testing_irregular {

inline std::vector<std::string> irregular_paths(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "folder.mov");
  fs::create_symlink("/dev/null", dir / "null.mov");
  const std::string socket_path = (dir / "socket.mov").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  ::close(fd);
  return {(dir / "folder.mov").string(), socket_path, (dir / "null.mov").string(), "/dev/null"};
}

}  // namespace ostrel::testing_irregular
