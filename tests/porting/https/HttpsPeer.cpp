/*
 * Prepares what the HTTPS tests need on the server side: certificates from a shell script, a CA
 * bundle laid over the system's, and a Python server as a child process. Failures come back as
 * text, with empty meaning success; the constructor keeps its text for error(). It spawns the
 * child and then reads the child's standard output until the port line is there, so port() holds a
 * real port only when error() is empty. The destructor kills and reaps the child.
 */
#include "HttpsPeer.h"
#include "TestSupport.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace corvex::test {

namespace {

std::string PeerFile(const char *name)
{
    return std::string(SourceDir()) + "/tests/porting/https/" + name;
}

}  // namespace

std::string MakeTestPki(const std::string &dir)
{
    // Only this one file is looked at: once it exists the script is not run again, and later calls
    // with the same dir share its certificates.
    if (FileExists(dir + "/selfsigned.pem"))
        return {};
    const std::string command = "sh '" + PeerFile("make-pki.sh") + "' '" + dir + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        return "openssl could not make the test certificates";
    return {};
}

std::string TrustOnlyTestCa(const std::string &pki)
{
    CURL *easy = curl_easy_init();
    if (easy == nullptr)
        return "libcurl cannot start";
    char *cainfo = nullptr;
    std::string bundle;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr)
        bundle = cainfo;
    curl_easy_cleanup(easy);
    // The folder is cut off at the last slash below, which needs an absolute path:
    // "/etc/ssl/cert.pem" gives "/etc/ssl".
    if (bundle.empty() || bundle.front() != '/')
        return "libcurl names no default CA bundle";
    // A fresh folder in place of the store's: its hashed certificates (the
    // CA path) go too.
    const std::string folder = bundle.substr(0, bundle.rfind('/'));
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "cannot cover " + folder + ": " + std::strerror(errno);
    const auto ca = ReadFile(pki + "/ca.pem");
    if (!ca)
        return "no test CA";
    WriteFile(bundle, *ca);
    return {};
}

HttpsPeer::HttpsPeer(const std::string &pki, const std::string &cert, const std::string &root,
                     const std::string &log, const std::string &auth, std::uint16_t port)
{
    std::vector<std::string> argv = {"/usr/bin/python3", PeerFile("server.py"), "--root", root, "--log", log,
                                     "--port", std::to_string(port), "--auth", auth};
    if (!cert.empty()) {
        argv.insert(argv.end(), {"--cert", pki + "/" + cert + ".pem", "--key", pki + "/" + cert + ".key"});
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> args;
    // args points into the strings of argv, so argv must not change from here until the spawn.
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // The python a build or an ARM run under qemu-user starts is the
    // workstation's own.
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end too, a child that died early would never show as end of file,
    // and the loop would wait out its 20 s.
    close(out[1]);
    if (spawned != 0) {
        // The destructor takes a positive pid_ for a live child, and a failed posix_spawn leaves
        // the value unspecified.
        pid_ = -1;
        close(out[0]);
        error_ = "cannot start python3";
        return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("port ", 0) != 0) {
        error_ = "the HTTPS peer did not start: " + line;
        return;
    }
    // "port 40123" gives 40123: five characters are skipped and atoi stops at the newline.
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 5));
}

HttpsPeer::~HttpsPeer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace corvex::test
