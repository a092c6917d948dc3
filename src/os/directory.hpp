#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orrisdune::os {

// The names of the regular files directly inside the folder at `path`, symbolic
// links followed (a link to a file counts, a link to a folder or a dangling one
// does not), in the order the folder gives them. `keep`, when given, sees each
// name first: a name it refuses is not looked at further. "." and ".." are never
// answered. Answers the errno of opening the folder on failure.
tl::expected<std::vector<std::string>, int>
regular_files_in(const std::string& path, const std::function<bool(std::string_view)>& keep = {});

} // namespace orrisdune::os
