// Network namespaces of a test's own, for tests that need real adapters
// (as root; a test skips without). Each namespace is named
// "fpdlab-<pid>-<role>" and deleted by the destructor, so an assertion that
// ends a test early still removes them; namespaces that a crashed test
// process left behind are deleted by the next NetLab.
#ifndef FPD_TESTS_NETLAB_H
#define FPD_TESTS_NETLAB_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace fpdtest {

class NetLab {
public:
    NetLab() : m_tag(std::to_string(::getpid())) { RemoveLeftovers(); }
    ~NetLab() {
        for (const std::string& ns : m_namespaces) Sh("ip netns del " + ns);
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    static bool Privileged() { return ::geteuid() == 0; }
    // The process's tag, for interface names that must not clash (at most
    // 7 digits: "vh" + tag fits an interface name).
    const std::string& Tag() const { return m_tag; }

    // Makes a namespace for role; its name, or "" when it cannot be made.
    std::string Add(const std::string& role) {
        const std::string name = kPrefix + m_tag + "-" + role;
        if (Sh("ip netns add " + name) != 0) return "";
        m_namespaces.push_back(name);
        Sh("ip -n " + name + " link set lo up");
        return name;
    }
    // Runs "ip <args>"; true when it succeeded.
    static bool Ip(const std::string& args) { return Sh("ip " + args) == 0; }

    // Runs fn on a new thread inside namespace ns and returns its result;
    // sockets and threads made there belong to ns.
    template <class F>
    static auto RunIn(const std::string& ns, F fn) -> decltype(fn()) {
        const std::string path = "/var/run/netns/" + ns;
        return std::async(std::launch::async, [path, fn]() {
                   const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                   if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
                   ::close(fd);
                   return fn();
               }).get();
    }

private:
    static constexpr const char* kPrefix = "fpdlab-";

    static int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

    // Namespaces of test processes that no longer run.
    static void RemoveLeftovers() {
        DIR* dir = ::opendir("/var/run/netns");
        if (dir == nullptr) return;
        std::vector<std::string> stale;
        const std::string prefix = kPrefix;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : stale) Sh("ip netns del " + name);
    }

    std::string m_tag;
    std::vector<std::string> m_namespaces;
};

}  // namespace fpdtest

#endif
