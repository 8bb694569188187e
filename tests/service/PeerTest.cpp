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

/// The service's user, a member of its group and a stranger, made for one test; empty why when they can be.
struct ThreeUsers {
    TestUsers Users;
    std::string Svc, Member, Stranger, Why;
    long StrangerUid = -1;
    ThreeUsers() {
        Why = ServiceProcess::Unusable();
        if (!Why.empty()) return;
        if (::geteuid() != 0) Why = "making test users needs root";
        else if (::access(Setpriv, X_OK) != 0 || ::access(Useradd, X_OK) != 0) Why = "setpriv or useradd is missing";
        if (!Why.empty()) return;
        const std::string tag = std::to_string(::getpid() % 100000);
        Svc = "plsvc" + tag, Member = "plmem" + tag, Stranger = "plstr" + tag;
        StrangerUid = Users.Add(Svc) < 0 || Users.Add(Member, Svc) < 0 ? -1 : Users.Add(Stranger);
        if (StrangerUid < 0) {
            Why = "the test users could not be made";
            return;
        }
        // The build may lie in a folder other users cannot enter (a clone under /root).
        for (const std::string& user : {Svc, Member, Stranger}) {
            auto argv = As(user);
            argv.insert(argv.end(), {"/usr/bin/test", "-x", PAIRLANE_SERVICE_EXE});
            if (svctest::RunCommand(argv).Status != 0)
                Why = std::string("the test users cannot run ") + PAIRLANE_SERVICE_EXE + " where it was built";
        }
    }
};

/// "pairlane ctl --socket socket args..." run as user, in env.
svctest::Run CtlAs(const std::string& user, const std::string& socket, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
    auto argv = As(user);
    argv.insert(argv.end(), {PAIRLANE_SERVICE_EXE, "ctl", "--socket", socket});
    argv.insert(argv.end(), args.begin(), args.end());
    return svctest::RunCommand(argv, env);
}

TEST(ServicePeers, OnlyRootTheServicesUserAndItsGroupGetAnAnswer) {
    ThreeUsers three;
    if (!three.Why.empty()) GTEST_SKIP() << three.Why;
    const std::string &svc = three.Svc, &member = three.Member, &stranger = three.Stranger;
    const long strangerUid = three.StrangerUid;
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
    EXPECT_EQ(asStranger.Err, "pairlane: the service at " + service.Socket +
                                  " closed the connection without an answer: it serves root, its own user and its group's "
                                  "members only; ask to be added to the group " + svc + ": sudo adduser $USER " + svc +
                                  ", then log in again\n");
    EXPECT_EQ(service.Ctl({"status"}).Status, 0) << "root gets in";
    EXPECT_TRUE(svctest::Eventually([&] { return service.Output().find("пользователя " + std::to_string(strangerUid)) != std::string::npos; }, 5000))
        << service.Output();
    const std::string out = service.Output();
    std::size_t refusals = 0;
    for (std::size_t at = out.find("отказано"); at != std::string::npos; at = out.find("отказано", at + 1)) ++refusals;
    EXPECT_EQ(refusals, 1u) << out;
    EXPECT_EQ(service.Terminate(5000), 0);
}

// The service runs as its own user and makes the socket's folder, or finds one made before; a member of its
// group and a stranger then run ctl, under a Russian locale. The folder the service makes lets in the classes
// the socket lets in (0750 for a group socket: members enter, only the service may add or remove files); a
// folder made before keeps its mode, and the journal says when it shuts the group out. ctl's refusal says
// the way in, in English.
TEST(ServicePeers, TheSocketsFolderLetsInWhomTheSocketsModeSaysAndCtlSaysTheWayIn) {
    ThreeUsers three;
    if (!three.Why.empty()) GTEST_SKIP() << three.Why;
    const std::string& svc = three.Svc;
    const std::string group = "ask to be added to the group " + svc + ": sudo adduser $USER " + svc + ", then log in again";
    const std::string owner = "only root and the user " + svc + " may use it: run ctl as one of them (sudo pairlane ctl ...)";
    struct Case {
        const char* Name;
        const char* Mode;     // --socket-mode
        mode_t Existing;      // the socket's folder, made before the service starts; 0: the service makes it
        mode_t Folder;        // the folder's mode once the service runs
        bool MemberIn;
        std::string Refusal;  // what a user kept out is told, after the path
        bool Warned;
    } cases[] = {
        {"a group socket, its folder made by the service", "0660", 0, 0750, true, group, false},
        {"a private socket, its folder made by the service", "0600", 0, 0700, false, owner, false},
        {"a group socket in a private folder made before", "0660", 0700, 0700, false, owner, true},
        {"a group socket in an open folder made before", "0660", 0755, 0755, true, "", false},
    };
    const std::vector<std::string>& russian = svctest::RussianLocale();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServiceProcess service;
        const std::string folder = service.Folder / "run/pairlane";
        if (c.Existing != 0) std::filesystem::create_directories(folder);
        ASSERT_EQ(svctest::RunCommand({"/bin/chown", "-R", svc + ":" + svc, service.Folder.Path.string()}).Status, 0);
        ::chmod(service.Folder.Path.c_str(), 0755);
        ::chmod((service.Folder / "run").c_str(), 0755);
        if (c.Existing != 0) ::chmod(folder.c_str(), c.Existing);
        ASSERT_TRUE(service.Start({"--socket-mode", c.Mode}, As(svc))) << service.Errors();
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.Folder);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(::getpwnam(svc.c_str())->pw_uid)) << "made by the service's user";
        const svctest::Run asMember = CtlAs(three.Member, service.Socket, {"status"}, russian);
        if (c.MemberIn) {
            EXPECT_EQ(asMember.Status, 0) << asMember.Err;
        } else {
            EXPECT_EQ(asMember.Status, 1);
            EXPECT_EQ(asMember.Err, "pairlane: permission denied for the service at " + service.Socket + "; " + c.Refusal + "\n");
        }
        const svctest::Run asStranger = CtlAs(three.Stranger, service.Socket, {"status"}, russian);
        EXPECT_EQ(asStranger.Status, 1);
        if (!c.Refusal.empty()) {
            EXPECT_EQ(asStranger.Err, "pairlane: permission denied for the service at " + service.Socket + "; " + c.Refusal + "\n");
        }
        EXPECT_EQ(service.Ctl({"status"}).Status, 0) << "root gets in";
        EXPECT_EQ(service.Output().find("закрыт для группы") != std::string::npos, c.Warned) << service.Output();
        EXPECT_EQ(service.Terminate(5000), 0);
    }
}

}  // namespace
