/*
 * Works out run and state directories from the environment and makes directories private to the
 * user. The naming functions only build strings and read the environment anew on each call.
 * make_private_dir() touches the file system: it creates the path from the top down, then checks
 * what really stands at its end.
 */
#include "sim/kernel/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    // A relative value counts as unset, since its meaning would change with the working directory.
    return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

std::string home() {
    return env_or("HOME", "/tmp");
}

}  // namespace

std::string default_run_dir(const std::string &board_name) {
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/velka/" + board_name;
    }
    return "/tmp/velka-" + std::to_string(getuid()) + "/" + board_name;
}

std::string default_state_dir(const std::string &board_name) {
    return env_or("XDG_STATE_HOME", home() + "/.local/state") + "/velka/" + board_name;
}

std::string choose_run_dir(const std::string &explicit_dir, const std::string &board_name) {
    if (!explicit_dir.empty()) {
        return explicit_dir;
    }
    const char *env = std::getenv("VELKA_RUN_DIR");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    return default_run_dir(board_name);
}

bool make_private_dir(const std::string &dir, std::string *error) {
    if (dir.empty()) {
        *error = "empty directory name";
        return false;
    }
    // Starting at 1 skips the root slash. For "/a/b" it creates "/a" at pos 2 and "/a/b" at pos 4.
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/') {
            continue;
        }
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "can't create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // EEXIST was accepted above whatever the entry was. lstat reports a symbolic link as a link,
    // which then fails the directory test.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = dir + " belongs to another user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        *error = "can't make " + dir + " private";
        return false;
    }
    // Under /tmp the per-user parent must be ours and private too.
    std::string parent = dir.substr(0, dir.rfind('/'));
    // The search starts at 5, past "/tmp/": "/tmp/velka-1000" has no further slash and is checked.
    if (parent.rfind("/tmp/velka-", 0) == 0 && parent.find('/', 5) == std::string::npos) {
        if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
            (st.st_mode & 077) != 0) {
            *error = parent + " is not a private directory of ours";
            return false;
        }
    }
    return true;
}

}  // namespace sim
