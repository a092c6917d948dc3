#include "shell/languages.hpp"

#include <algorithm>

namespace orrisdune::shell {

std::vector<std::string> web_language_tags(const std::vector<std::string>& locale_names) {
    std::vector<std::string> tags;
    for (std::string name : locale_names) {
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty() || name == "C" || name == "POSIX")
            continue;
        std::replace(name.begin(), name.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), name) == tags.end())
            tags.push_back(std::move(name));
    }
    return tags;
}

} // namespace orrisdune::shell
