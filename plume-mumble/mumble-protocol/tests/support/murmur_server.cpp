/*
 * Runs a murmurd process out of its own temp folder and removes both at the end. start writes the
 * certificates and the ini file, forks, and then polls the port until the server accepts or 15 s
 * pass. A start that goes wrong in these steps leaves its reason in failure_, so callers check
 * that before they use the port. A positive pid_ means a child that has not been reaped, and it
 * decides whether kill_now and the destructor have a process to end.
 */
#include "murmur_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback.hpp"

namespace mumble_protocol::test {
namespace {

// Gives -1 when the port is taken for this socket type; otherwise the caller closes the
// descriptor.
int bound_socket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopback_address(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool accepts_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

// The kernel picks a free TCP port and the same number is then tried for UDP, up to 50 times.
// Gives 0 if no pair was found.
std::uint16_t free_loopback_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = bound_socket(SOCK_STREAM, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);
        // The TCP socket stays open until here, so the number is held for TCP while UDP is tried.
        const int udp = bound_socket(SOCK_DGRAM, port);
        ::close(tcp);
        if (udp >= 0) {
            ::close(udp);
            return port;
        }
    }
    return 0;
}

MurmurServer::MurmurServer(const TestPki& pki, MurmurOptions options) { start(pki, options); }

void MurmurServer::start(const TestPki& pki, MurmurOptions options) {
    char folder[] = "/tmp/murmur-test-XXXXXX";
    // mkdtemp writes the real name over the X characters, hence the writable array.
    if (!::mkdtemp(folder)) {
        failure_ = "cannot make a temp folder";
        return;
    }
    folder_ = folder;
    port_ = free_loopback_port();
    write_file(folder_ + "/cert.pem", pki.server.cert_pem);
    write_file(folder_ + "/key.pem", pki.server.key_pem);
    write_file(folder_ + "/ca.pem", pki.ca.cert_pem);
    std::string ini;
    ini += "database=" + folder_ + "/murmur.sqlite\n";
    ini += "logfile=" + folder_ + "/murmur.log\n";
    ini += "pidfile=\n";
    ini += "host=127.0.0.1\n";
    ini += "port=" + std::to_string(port_) + "\n";
    ini += "sslCert=" + folder_ + "/cert.pem\n";
    ini += "sslKey=" + folder_ + "/key.pem\n";
    ini += "sslCA=" + folder_ + "/ca.pem\n";
    // All test clients share the loopback address, so autobanAttempts=0 keeps many quick
    // connections from getting it banned.
    ini += "bandwidth=" + std::to_string(options.bandwidth) + "\nusers=20\nautobanAttempts=0\nallowping=true\nice=\"\"\n";
    ini += "welcometext=\"\"\n";
    if (options.cert_required) ini += "certrequired=true\n";
    if (options.server_password) ini += "serverpassword=\"" + *options.server_password + "\"\n";
    write_file(folder_ + "/murmur.ini", ini);

    const passwd* user = ::getpwnam("mumble-server");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        if (!user) {
            failure_ = "user mumble-server is missing";
            return;
        }
        // murmurd creates its database and log in this folder, so its user must own the folder as
        // well as the files. Only root can hand them over; otherwise the server runs as the
        // current user.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            (void)::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
        }
        (void)::chown(folder_.c_str(), user->pw_uid, user->pw_gid);
    }
    // Built before the fork to keep heap allocation out of the child, where a lock held by another
    // thread would never be released.
    const std::string ini_path = folder_ + "/murmur.ini";
    pid_ = ::fork();
    if (pid_ == 0) {
        // The user change comes last, because groups can no longer be set once root is given up.
        if (as_root) {
            (void)::setgroups(0, nullptr);
            (void)::setgid(user->pw_gid);
            (void)::setuid(user->pw_uid);
        }
        // A test process that dies must not leave its server behind; set
        // after the user change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/usr/sbin/murmurd", "murmurd", "-fg", "-ini", ini_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Also catches a failed execl, whose child exits with 127. The child is reaped by this
        // call, so pid_ is cleared to keep the destructor from signalling that number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "murmurd ended at start";
            return;
        }
        if (accepts_tcp(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child may still be running; pid_ stays set so the destructor ends it.
    failure_ = "murmurd did not open its port";
}

std::string MurmurServer::log() const {
    if (folder_.empty()) return {};
    std::ifstream file(folder_ + "/murmur.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void MurmurServer::kill_now() {
    // Makes a second call, or a call after a failed start, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

MurmurServer::~MurmurServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        for (;;) {
            // Zero means still running. Both the reaped pid and -1, when there is no child to wait
            // for, end the loop.
            if (::waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                break;
            }
            // SIGTERM gets 3 s to work before SIGKILL follows.
            if (std::chrono::steady_clock::now() >= until) {
                kill_now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!folder_.empty()) {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace mumble_protocol::test
