// Who may use the control socket: the service's user, members of its group and root; anyone else is
// closed without an answer. Real users made for the test, the service run as one of them.
#include "ServiceProcess.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

using svctest::ServiceProcess;

namespace {

constexpr const char* Setpriv = "/usr/bin/setpriv";
constexpr const char* Useradd = "/usr/sbin/useradd";
constexpr const char* Userdel = "/usr/sbin/userdel";
constexpr const char* Groupdel = "/usr/sbin/groupdel";

/// Users made for one test and removed after it.
class TestUsers {
public:
    ~TestUsers() {
        for (auto it = Names.rbegin(); it != Names.rend(); ++it) {
            svctest::RunCommand({Userdel, *it});
            svctest::RunCommand({Groupdel, *it});
        }
    }
    /// Makes a user with a group of its own name and the extra groups; its uid, or -1.
    long Add(const std::string& name, const std::string& groups = "") {
        std::vector<std::string> argv{Useradd, "-M", "-U", "-s", "/usr/sbin/nologin"};
        if (!groups.empty()) argv.insert(argv.end(), {"-G", groups});
        argv.push_back(name);
        if (svctest::RunCommand(argv).Status != 0) return -1;
        Names.push_back(name);
        passwd* p = ::getpwnam(name.c_str());
        return p ? static_cast<long>(p->pw_uid) : -1;
    }

private:
    std::vector<std::string> Names;
};

std::vector<std::string> As(const std::string& user) {
    return {Setpriv, "--reuid", user, "--regid", user, "--init-groups"};
}

TEST(ServicePeers, OnlyRootTheServicesUserAndItsGroupGetAnAnswer) {
    std::string why = ServiceProcess::Unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "making test users needs root";
    if (::access(Setpriv, X_OK) != 0 || ::access(Useradd, X_OK) != 0) GTEST_SKIP() << "setpriv or useradd is missing";
    TestUsers users;
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string svc = "plsvc" + tag, member = "plmem" + tag, stranger = "plstr" + tag;
    ASSERT_GE(users.Add(svc), 0);
    ASSERT_GE(users.Add(member, svc), 0);
    const long strangerUid = users.Add(stranger);
    ASSERT_GE(strangerUid, 0);

    // The build may lie in a folder other users cannot enter (a clone under /root).
    for (const std::string& user : {svc, member, stranger}) {
        auto argv = As(user);
        argv.insert(argv.end(), {"/usr/bin/test", "-x", PAIRLANE_SERVICE_EXE});
        if (svctest::RunCommand(argv).Status != 0)
            GTEST_SKIP() << "the test users cannot run " << PAIRLANE_SERVICE_EXE << " where it was built";
    }
    ServiceProcess service;
    std::filesystem::create_directories(service.Folder / "run/pairlane");
    ASSERT_EQ(svctest::RunCommand({"/bin/chown", "-R", svc + ":" + svc, service.Folder.Path.string()}).Status, 0);
    ::chmod(service.Folder.Path.c_str(), 0755);
    ::chmod((service.Folder / "run").c_str(), 0755);
    ::chmod((service.Folder / "run/pairlane").c_str(), 0755);
    ASSERT_TRUE(service.Start({"--socket-mode", "0660"}, As(svc))) << service.Errors();
    struct stat st {};
    ASSERT_EQ(::stat(service.Socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Opened wide on purpose, so that the service's own check is what stops the stranger.
    ::chmod(service.Socket.c_str(), 0666);

    auto asMember = svctest::RunCommand([&] {
        auto argv = As(member);
        argv.insert(argv.end(), {PAIRLANE_SERVICE_EXE, "ctl", "--socket", service.Socket, "status"});
        return argv;
    }());
    EXPECT_EQ(asMember.Status, 0) << asMember.Err;
    auto asStranger = svctest::RunCommand([&] {
        auto argv = As(stranger);
        argv.insert(argv.end(), {PAIRLANE_SERVICE_EXE, "ctl", "--socket", service.Socket, "status"});
        return argv;
    }());
    EXPECT_EQ(asStranger.Status, 1);
    EXPECT_NE(asStranger.Err.find("closed the connection"), std::string::npos) << asStranger.Err;
    EXPECT_EQ(service.Ctl({"status"}).Status, 0) << "root gets in";
    EXPECT_TRUE(svctest::Eventually([&] { return service.Output().find("пользователя " + std::to_string(strangerUid)) != std::string::npos; }, 5000))
        << service.Output();
    const std::string out = service.Output();
    std::size_t refusals = 0;
    for (std::size_t at = out.find("отказано"); at != std::string::npos; at = out.find("отказано", at + 1)) ++refusals;
    EXPECT_EQ(refusals, 1u) << out;
    EXPECT_EQ(service.Terminate(5000), 0);
}

}  // namespace
