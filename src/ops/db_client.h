#pragma once

// The MariaDB command-line tools (mariadb-dump, mariadb) run as child
// processes for backup and restore. The database password reaches them only
// through a private option file: never on their command line (which every
// local user can read in /proc) and never in their environment.

#include "config/config.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ops {

// A [client] option file holding the connection settings of `Db`, mode 0600,
// alone in a fresh directory of mode 0700 under $TMPDIR (or /tmp). The file
// and its directory are removed with the object.
class ClientDefaults {
public:
    static std::optional<ClientDefaults> create(const DbConfig& db, std::string& error);
    ClientDefaults(ClientDefaults&& other) noexcept;
    ClientDefaults& operator=(ClientDefaults&&) = delete;
    ClientDefaults(const ClientDefaults&) = delete;
    ClientDefaults& operator=(const ClientDefaults&) = delete;
    ~ClientDefaults();

    const std::string& path() const { return path_; }

private:
    ClientDefaults(std::string dir, std::string path)
        : dir_(std::move(dir)), path_(std::move(path)) {}
    std::string dir_;
    std::string path_;
};

// An option file's text for these settings; values are quoted and escaped so
// that any byte of a password survives the option-file reader.
std::string clientOptionText(const DbConfig& db);

// The argument vector of a consistent dump of database `database`: schema,
// rows (with column names, so a reader finds columns by name), routines and
// triggers, read inside one transaction.
std::vector<std::string> dumpArguments(const std::string& defaultsFile,
                                       const std::string& database);
// The argument vector of the client that loads a dump into `database`.
std::vector<std::string> loadArguments(const std::string& defaultsFile,
                                       const std::string& database);

// Starts `args` (args[0] looked up in PATH) with the given descriptors as
// its standard input and output; standard error is shared. -1 on failure,
// with errno's text in `error`.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd, std::string& error);

// The text of an errno value (strerror is not thread-safe).
std::string errnoText(int err);

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int waitChild(pid_t pid);
// Whether `pid` has ended, without waiting; its status then goes to `status`.
bool childEnded(pid_t pid, int& status);

}  // namespace ops
