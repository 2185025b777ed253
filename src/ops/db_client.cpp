/*
 * Runs the MariaDB command-line tools as child processes and hands them the connection settings
 * through an option file. ClientDefaults::create writes that file into a fresh directory; its path
 * goes into dumpArguments or loadArguments, whose result spawn starts with the caller's
 * descriptors as standard input and output. The caller then collects the child with waitChild or
 * polls it with childEnded. The ClientDefaults object must outlive the child's reading of the
 * file, since its destructor deletes it.
 */
#include "ops/db_client.h"

#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ops {

namespace {

// A value of an option file between double quotes: the reader takes \\, \",
// \n, \r, \t and \b as escapes there.
std::string quoted(const std::string& value) {
    // The value a"b\c becomes "a\"b\\c" with its outer quotes. Escaping line breaks also keeps a
    // value on its own line, so it cannot begin another setting.
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string tempBase() {
    // An unset, empty or relative TMPDIR falls back to /tmp. The result is absolute because the
    // path is passed to a child and used again at removal, when a relative one would depend on the
    // working directory.
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir == '/' ? dir : "/tmp";
}

}  // namespace

std::string clientOptionText(const DbConfig& db) {
    std::string text = "[client]\n";
    text += "user=" + quoted(db.User) + "\n";
    text += "password=" + quoted(db.Password) + "\n";
    text += "host=" + quoted(db.Host) + "\n";
    text += "port=" + quoted(db.Port) + "\n";
    return text;
}

std::optional<ClientDefaults> ClientDefaults::create(const DbConfig& db, std::string& error) {
    std::string dir = tempBase() + "/varnelo-client.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        error =
            "cannot make a private directory under " + tempBase() + ": " + ops::errnoText(errno);
        return std::nullopt;
    }
    std::string path = dir + "/client.cnf";
    // From here each early return cleans up through the destructor. The path stays empty until
    // open has succeeded, so a failed open removes the directory but never tries to unlink a file
    // this call did not create.
    ClientDefaults defaults(dir, "");
    platform::Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd() < 0) {
        error = "cannot create " + path + ": " + ops::errnoText(errno);
        return std::nullopt;
    }
    defaults.path_ = path;
    int err = 0;
    // close is checked too, because a write error may surface only there. In that case err is
    // still 0 and the message takes errno instead.
    if (!platform::writeAll(fd.fd(), clientOptionText(db), &err) || fd.close() != 0) {
        error = "cannot write " + path + ": " + ops::errnoText(err != 0 ? err : errno);
        return std::nullopt;
    }
    return defaults;
}

ClientDefaults::ClientDefaults(ClientDefaults&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
    // A moved-from string may keep its text, so both are cleared; otherwise the old object's
    // destructor would delete the file the new one now owns.
    other.dir_.clear();
    other.path_.clear();
}

ClientDefaults::~ClientDefaults() {
    // The file goes first, since rmdir removes only an empty directory.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::vector<std::string> dumpArguments(const std::string& defaultsFile,
                                       const std::string& database) {
    // --defaults-extra-file must come first. --no-tablespaces: MySQL asks
    // for the PROCESS privilege otherwise. No date in the dump, so a dump of
    // an unchanged catalogue is the same bytes.
    return {"mariadb-dump",
            "--defaults-extra-file=" + defaultsFile,
            "--single-transaction",
            "--routines",
            "--triggers",
            "--complete-insert",
            "--default-character-set=utf8mb4",
            "--no-tablespaces",
            "--skip-dump-date",
            "--",
            database};
}

std::vector<std::string> loadArguments(const std::string& defaultsFile,
                                       const std::string& database) {
    // The name is joined to its option, so one that starts with a dash is still read as a name;
    // the dump's "--" serves the same end.
    return {"mariadb", "--defaults-extra-file=" + defaultsFile, "--default-character-set=utf8mb4",
            "--batch", "--database=" + database};
}

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd, std::string& error) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers refer to the strings in args, which stay alive for the whole call. The reserve
    // above counts one extra slot for the closing null pointer.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) {
        error = args[0] + ": " + ops::errnoText(rc);
        return -1;
    }
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    // A signal may interrupt the wait, which then starts again; other failures give -1. A child
    // ended by signal 9 yields 128 + 9 = 137.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string errnoText(int err) { return std::generic_category().message(err); }

bool childEnded(pid_t pid, int& status) {
    int raw = 0;
    // False means still running, but also that waitpid failed. Once this returns true the child
    // has been reaped, so a later waitChild on the same pid would give -1.
    if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

}  // namespace ops
