/*
 * Decides ownership from the path first and from the package file lists second, reading the lists
 * only when the folder alone does not settle it.
 */
#include "update/package_owned.h"

#include <fstream>
#include <string>

namespace vantrel::update {
namespace {

bool under(const std::string& path, const std::string& folder) {
    // The separator check keeps /usr/localize/tool from counting as under /usr/local.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool packageOwned(const std::filesystem::path& executable, const std::filesystem::path& database) {
    // Purely textual: "." and ".." are folded, but links are not followed.
    const std::string path = executable.lexically_normal().native();
    if (under(path, "/usr/local")) {
        // The administrator's own folder; a package may still name the file.
    } else if (under(path, "/usr") || under(path, "/bin") || under(path, "/sbin") || under(path, "/lib")) {
        return true;
    }
    std::error_code ec;
    // A database that is missing or cannot be opened sets `ec`, so the loop is skipped and the
    // answer is false.
    for (std::filesystem::directory_iterator it(database, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream list(it->path());
        for (std::string line; std::getline(list, line);)
            if (line == path) return true;
    }
    return false;
}

}  // namespace vantrel::update
