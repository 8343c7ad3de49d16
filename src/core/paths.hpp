// The app-data folder and what lies in it: drafts, send journals, staging
// folders of transcoded copies, thumbnails. Stateless: every call computes its
// paths afresh and creates missing folders on the way, so a folder deleted
// while the application runs comes back at the next call. Every file the
// backend writes itself goes through atomic_write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::paths {

namespace fs = std::filesystem;

// The application folder: $HOME (else the password database's home) joined
// with ".local/share/com.corvane.contractor". Not created.
Result<fs::path> app_dir();

Result<fs::path> subdir(std::string_view name);
Result<fs::path> draft_path(std::string_view assignment_id);
Result<fs::path> journal_path(std::string_view session_id);
Result<fs::path> staging_dir_for(std::string_view draft_id);

// Writes a hidden sibling ".{name}.tmp-{uuid}" (claimed for this run while it
// exists, see temporaries.hpp), flushes it and renames it over the file.
Status atomic_write(const fs::path& destination, std::string_view bytes);
Status atomic_write_json(const fs::path& destination, const json::Json& value);

// True for a file name of the form of an atomic write's temporary file.
bool is_write_temporary(std::string_view file_name);

}  // namespace ostrel::paths

namespace ostrel {
// Keeps the ASCII letters, digits, "-" and "_" of a text, in order.
std::string sanitize_component(std::string_view text);
}  // namespace ostrel
