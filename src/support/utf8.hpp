// UTF-8 checks for bytes that come from the file system: whether a name is
// valid UTF-8, and its display form with every ill-formed sequence shown as
// one U+FFFD (the "maximal subpart" rule of the Unicode standard). Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::utf8 {

bool is_valid(std::string_view bytes);
std::string lossy(std::string_view bytes);

}  // namespace ostrel::utf8
