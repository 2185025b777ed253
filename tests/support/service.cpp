/*
 * Runs the service binary as a child process in a temporary directory, and supplies the ports,
 * files and database settings that tests need around it. The constructor picks a port and lays out
 * the directory and config, launch forks and executes the binary there, and start also polls until
 * the port accepts a connection. pid_ is above zero from a launch until waitpid has reaped the
 * child; the raw status then stays in waitStatus_ for waitEnding. The destructor stops the child
 * before it removes the directory.
 */
#include "support/service.h"

#include "platform/codec/crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// The prefix and 12 digest characters make 15 bytes. The same account gives the same password, so
// tests need not store it.
std::string userPassword(const std::string& account) {
    return "pw-" + platform::md5Hex(account).substr(0, 12);
}

// A file that cannot be opened reads as "", just like an empty one, so output can be asked for
// before the service has written any.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

bool canConnect(unsigned short port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// The caller closes the descriptor. SOCK_CLOEXEC keeps it out of a service executed while the
// connection is open.
int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<TestDb> testDb() {
    const char* dir = std::getenv("VARNELO_TEST_DB");
    // Set but empty counts as unset.
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    TestDb db;
    db.dir = dir;
    db.port = trimmed(readFile(fs::path(dir) / "port"));
    db.password = trimmed(readFile(fs::path(dir) / "password"));
    return db;
}

// The port in addr is zero, so bind lets the kernel choose one and getsockname reads it back. The
// socket is closed before the service binds, so another process could take the number in between.
unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ServiceProcess::ServiceProcess() : ServiceProcess(Options{}) {}

ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)) {
    std::string pattern = (fs::temp_directory_path() / "varnelo-svc.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, hence the mutable string, which holds
    // the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    port_ = freePort();
    fs::create_directories(dir_ / "conf");
    if (options_.logsDir) fs::create_directories(dir_ / "logs");
    if (options_.storageRoot) fs::create_directories(storageRoot());
    if (options_.html) {
        fs::copy(fs::path(VARNELO_SOURCE_DIR) / "html", dir_ / "html", fs::copy_options::recursive);
    }
    if (options_.writeConfig) {
        std::string config = options_.config;
        if (config.empty()) {
            // The scrub is off: services of many tests share one catalogue,
            // each with a storage root of its own, so a scrub here would judge
            // entries whose files live in another test's root.
            const auto db = testDb();
            // Without a test database the text keeps the same keys, with port 1 and an empty
            // password.
            config = std::string("{\"Host\":\"127.0.0.1\",\"Port\":\"{port}\",") +
                     "\"SessionKey\":\"" + kTestSessionKey + "\",\"Db\":{\"Host\":\"127.0.0.1\"," +
                     "\"Port\":\"" + (db ? db->port : std::string("1")) + "\"," +
                     "\"User\":\"varnelo\",\"Password\":\"" + (db ? db->password : "") +
                     "\"},\"OpsAddress\":\"\",\"Storage\":{\"ScrubBytesPerSecond\":\"0\"}}";
        }
        // Each search starts from the beginning again; that ends because the inserted digits
        // cannot form another "{port}". With port 40123, "Port":"{port}" becomes "Port":"40123".
        for (auto pos = config.find("{port}"); pos != std::string::npos;
             pos = config.find("{port}")) {
            config.replace(pos, 6, std::to_string(port_));
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any launch.
        std::ofstream(dir_ / "conf" / "config.json") << config;
    }
}

ServiceProcess::~ServiceProcess() {
    stop();
    std::error_code ec;
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the test program.
    fs::remove_all(dir_, ec);
}

bool ServiceProcess::start() {
    if (!launch()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Looked at before the port, so a service that fails at startup is reported within a round
        // instead of after 20 seconds. On a timeout the child is left running with pid_ set, for
        // stop or the destructor to end.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            waitStatus_ = status;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        if (canConnect(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True means only that the fork worked. A failed chdir, setrlimit or exec shows up later as exit
// status 127. Clearing waitStatus_ keeps waitEnding from reporting the run before.
bool ServiceProcess::launch() {
    waitStatus_ = -1;
    // Made before the fork: the child of a process with threads may only
    // call what is async-signal-safe until it executes the binary.
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options_.env.empty()) {
        for (char** var = environ; *var != nullptr; ++var) {
            const std::string_view entry(*var);
            const std::string_view name = entry.substr(0, entry.find('='));
            // An overridden name is left out, not listed twice, because getenv usually finds the
            // first match. With A=0 and B=2 inherited and A=1 added, the child gets B=2 and A=1.
            const bool replaced =
                std::any_of(options_.env.begin(), options_.env.end(),
                            [name](const auto& added) { return added.first == name; });
            if (!replaced) environment.emplace_back(entry);
        }
        for (const auto& [name, value] : options_.env) environment.push_back(name + "=" + value);
        // Pointers are taken only once the vector has stopped growing: growth moves the strings,
        // and short ones keep their characters inside the object.
        for (std::string& entry : environment) envp.push_back(entry.data());
        // execve needs the closing null. It also makes envp non-empty, which is how the child
        // chooses execve over execl.
        envp.push_back(nullptr);
    }
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The change of directory comes first, so the relative names below land in dir_. _exit
        // skips the exit handlers and stream buffers copied from the test program, which would
        // otherwise run or be flushed twice.
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        // O_TRUNC starts the file afresh on each launch, so readStdout returns the output of the
        // latest run only.
        const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Set in the child, so the test program keeps its own limit; the new one survives the
        // exec.
        if (options_.openFilesLimit > 0) {
            const rlimit files{options_.openFilesLimit, options_.openFilesLimit};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
        }
        if (!envp.empty()) {
            char* const argv[] = {const_cast<char*>(VARNELO_BINARY), nullptr};
            ::execve(VARNELO_BINARY, argv, envp.data());
            ::_exit(127);
        }
        ::execl(VARNELO_BINARY, VARNELO_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    return true;
}

// Polls every 10 ms, since waitpid has no timeout of its own. Death by SIGTERM (15) comes back as
// 143, the same as a plain exit with 143. After a timeout pid_ is unchanged, so the wait can be
// repeated.
int ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            waitStatus_ = status;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

ServiceProcess::Ending ServiceProcess::waitEnding(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            waitStatus_ = status;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return Ending{};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Ending ending;
    // Negative means nothing has been reaped since the last launch. Otherwise the stored status
    // serves, so the ending can still be asked for after waitExit or stop, and more than once.
    if (waitStatus_ < 0) return ending;
    ending.ended = true;
    ending.signalled = WIFSIGNALED(waitStatus_);
    ending.code = ending.signalled ? WTERMSIG(waitStatus_) : WEXITSTATUS(waitStatus_);
    return ending;
}

// The guard matters because kill with pid -1 signals every process the user may reach. A child
// that has ended but is not yet reaped still counts as running here.
bool ServiceProcess::signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

// Waits without a timeout, so the child has time to shut down in order and its directory is no
// longer in use on return.
void ServiceProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waitStatus_ = status;
    pid_ = -1;
}

std::string ServiceProcess::readStdout() const { return readFile(dir_ / "stdout.txt"); }
std::string ServiceProcess::readStderr() const { return readFile(dir_ / "stderr.txt"); }
std::string ServiceProcess::readLog() const { return readFile(dir_ / "logs" / "varnelo.log"); }

}  // namespace testing_support
