#include "core/temporaries.hpp"

#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace ostrel::temporaries {

namespace {

struct Registry {
  std::mutex mutex;
  std::multiset<std::string> paths;  // guarded by mutex
};

// The same file named the same way by a write and by the sweep's listing.
std::string key(const fs::path& path) { return path.lexically_normal().native(); }

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: claims may outlive static destruction
  return *r;
}

}  // namespace

Claim::Claim(fs::path path) : path_(std::move(path)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(key(path_));
}

Claim::~Claim() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.paths.find(key(path_)); it != r.paths.end()) r.paths.erase(it);
}

bool claimed(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.paths.count(key(path)) != 0;
}

bool remove_unless_claimed(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.paths.count(key(path)) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace ostrel::temporaries
