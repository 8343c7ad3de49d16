#include "shell/gtk/updater_ops.hpp"

namespace ostrel::shell {

void updater_check(Reply reply) { reply(json::Json(nullptr)); }

void updater_download_and_install(const json::Value&, Reply reply) { reply(fail("no update available")); }

}  // namespace ostrel::shell
