// Debian's voice server for scripts and the tests of other languages: the
// test support's MurmurServer as a program. It prints one JSON line,
// {"port":N,"ca":"PATH"} (the CA file that verifies the server), and runs
// until it gets SIGTERM or SIGINT, or its parent ends.
//
//   murmur-for-tests [--password TEXT] [--ca-dir DIR]
//
// --ca-dir names a folder with ca.pem and ca-key.pem (the build's
// development CA) that signs the server's certificate; without it a CA of
// its own is made and written to a temporary file.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "murmur_server.hpp"
#include "test_certs.hpp"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    namespace test = mumble_protocol::test;
    test::MurmurOptions options;
    std::string ca_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--password" && i + 1 < argc) {
            options.server_password = argv[++i];
        } else if (arg == "--ca-dir" && i + 1 < argc) {
            ca_dir = argv[++i];
        } else {
            std::cerr << "usage: murmur-for-tests [--password TEXT] [--ca-dir DIR]\n";
            return 64;
        }
    }
    test::TestPki pki;
    std::string ca_file;
    try {
        if (ca_dir.empty()) {
            pki = test::make_test_pki();
            char path[] = "/tmp/murmur-ca-XXXXXX";
            const int fd = ::mkstemp(path);
            if (fd < 0) throw std::runtime_error("cannot write the CA file");
            ::close(fd);
            ca_file = path;
            std::ofstream(ca_file) << pki.ca.cert_pem;
        } else {
            ca_file = ca_dir + "/ca.pem";
            test::PemPair ca;
            ca.cert_pem = read_text(ca_file);
            ca.key_pem = read_text(ca_dir + "/ca-key.pem");
            pki = test::make_test_pki(ca);
        }
    } catch (const std::exception& failure) {
        std::cerr << "murmur-for-tests: " << failure.what() << "\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = request_stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    int status = 0;
    {
        test::MurmurServer server(pki, options);
        if (!server.failure().empty()) {
            std::cerr << "murmur-for-tests: " << server.failure() << "\n";
            status = 1;
        } else {
            std::printf("{\"port\":%u,\"ca\":\"%s\"}\n", server.port(), ca_file.c_str());
            std::fflush(stdout);
            while (!stop_requested) ::pause();
        }
    }
    if (ca_dir.empty()) ::unlink(ca_file.c_str());
    return status;
}
