// Several zorvo-directory processes on one PostgreSQL database serve one directory; answered
// writes survive a process killed in the middle; a database that cannot be used ends the program
// at start with one line that shows no password.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "directory/client/Requests.h"
#include "directory/client/WebClient.h"
#include "directory/server/tests/ServiceProcess.h"
#include "directory/server/tests/TestDatabase.h"

namespace {

std::string LogPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zorvo-dirshared-" +
           std::to_string(getpid()) + "-" + name;
}

// A client of one of the processes.
class Client {
  public:
    explicit Client(const std::string& host) : m_host(host) {
        m_web.SetServiceHost(host);
        m_web.SetTimeouts(3000, 10000);
        m_info.host = host;
        m_info.path = "/zorvo";
    }
    std::string Ask(const std::string& target) {
        std::string reply = "(no reply)";
        m_web.Get(m_host, target, &reply);
        return reply;
    }
    const ServerInfo& info() const { return m_info; }

  private:
    std::string m_host;
    CWebClient m_web;
    ServerInfo m_info;
};

class SharedDirectory : public ::testing::Test {
  protected:
    // Starts count processes on one new database, with more options for each.
    void StartAll(int count, const std::vector<std::string>& more) {
        std::string error;
        ASSERT_TRUE(m_database.Create(Backend::Postgres, "shared", &error)) << error;
        for (int i = 0; i < count; ++i) {
            m_servers.push_back(std::make_unique<ServerProcess>());
            m_logs.push_back(LogPath(std::to_string(i)));
            ASSERT_TRUE(m_servers.back()->Start(m_database.db(), m_logs.back(), more));
            m_clients.push_back(std::make_unique<Client>(m_servers.back()->host()));
        }
    }
    void TearDown() override {
        for (auto& s : m_servers) {
            s->Stop();
        }
        for (const std::string& log : m_logs) {
            unlink(log.c_str());
        }
    }
    Client& On(int i) { return *m_clients[static_cast<size_t>(i)]; }
    std::string Register(int on, const std::string& user, const std::string& pass) {
        return On(on).Ask("register.asp?User=" + user + "&Pass=" + pass);
    }

    TestDatabase m_database;
    std::vector<std::unique_ptr<ServerProcess>> m_servers;
    std::vector<std::string> m_logs;
    std::vector<std::unique_ptr<Client>> m_clients;
};

TEST_F(SharedDirectory, TwoProcessesOnOneDatabaseServeOneDirectory) {
    StartAll(2, {"--online-seconds", "3"});
    Client& a = On(0);
    Client& b = On(1);
    ASSERT_NE(Register(0, "alice", "apw").find("is ready"), std::string::npos);
    ASSERT_NE(Register(0, "bob", "bpw").find("is ready"), std::string::npos);
    // Registered on one, logged in on the other; a list synced on one comes back from the other.
    EXPECT_EQ(b.Ask(LoginTarget(b.info(), "alice", "apw", "LAN")), "+OK ");
    EXPECT_EQ(a.Ask(SyncBListTarget(a.info(), "alice", "apw", "bob carol ")), "+OK");
    EXPECT_EQ(b.Ask(LoginTarget(b.info(), "alice", "apw", "LAN")), "+OK bob carol");
    EXPECT_EQ(b.Ask(LoginTarget(b.info(), "bob", "bpw", "LAN")), "+OK ");

    // A heartbeat to one shows in the other's list; a logoff on the other removes it.
    EXPECT_EQ(a.Ask(IamUpTarget(a.info(), "bob", "bpw", "198.18.0.9")), "+OK");
    EXPECT_EQ(b.Ask(GetUserListTarget(b.info(), "alice", "apw", {"bob", "carol"})),
              "+OK bob 198.18.0.9");
    EXPECT_EQ(b.Ask(LogoffTarget(b.info(), "bob", "bpw", "LAN")), "+OK");
    EXPECT_EQ(a.Ask(GetUserListTarget(a.info(), "alice", "apw", {"bob"})), "+OK");

    // A call record opened on one and updated on the other stays one record.
    std::string opened = a.Ask(CallReportTarget(a.info(), "alice", "bob", 0, 0, 0));
    int id = SessionIdFromReply(opened, 0);
    ASSERT_GT(id, 0) << opened;
    EXPECT_EQ(b.Ask(CallReportTarget(b.info(), "alice", "bob", 0, 0, 0)), opened);
    EXPECT_EQ(b.Ask(CallReportTarget(b.info(), "alice", "bob", 4, id, 80)), opened);
    EXPECT_EQ(m_database.Query("SELECT count(*) FROM calls"), "1");
    EXPECT_EQ(m_database.Query("SELECT minutes || ' ' || avg_delay FROM calls"), "4 80");

    // Presence expires on both after --online-seconds.
    EXPECT_EQ(b.Ask(IamUpTarget(b.info(), "bob", "bpw", "LAN")), "+OK");
    EXPECT_EQ(a.Ask(GetUserListTarget(a.info(), "alice", "apw", {"bob"})), "+OK bob LAN");
    std::this_thread::sleep_for(std::chrono::milliseconds(4100));
    EXPECT_EQ(a.Ask(GetUserListTarget(a.info(), "alice", "apw", {"bob"})), "+OK");
    EXPECT_EQ(b.Ask(GetUserListTarget(b.info(), "alice", "apw", {"bob"})), "+OK");
}

TEST_F(SharedDirectory, PasswordGuessesAreCountedAcrossProcessesWithinTheWindow) {
    StartAll(2, {"--failure-window", "3"});
    ASSERT_NE(Register(0, "alice", "right").find("is ready"), std::string::npos);
    for (int i = 0; i < 10; ++i) {
        Client& c = On(i % 2);
        EXPECT_EQ(c.Ask(LoginTarget(c.info(), "alice", "wrong", "LAN")),
                  "-ERR invalid user name or password")
            << i;
    }
    auto closed = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        Client& c = On(i);
        EXPECT_EQ(c.Ask(LoginTarget(c.info(), "alice", "right", "LAN")),
                  "-ERR too many failed logins; try again later");
        EXPECT_EQ(c.Ask(IamUpTarget(c.info(), "alice", "right", "LAN")).substr(0, 5), "#ERR ");
    }
    std::this_thread::sleep_until(closed + std::chrono::milliseconds(3200));
    EXPECT_EQ(On(1).Ask(LoginTarget(On(1).info(), "alice", "right", "LAN")), "+OK ");
    EXPECT_EQ(On(0).Ask(IamUpTarget(On(0).info(), "alice", "right", "LAN")), "+OK");
}

TEST_F(SharedDirectory, AnIdentityKeyPublishedOnOneProcessIsFetchedOnTheOther) {
    StartAll(2, {});
    ASSERT_NE(Register(0, "alice", "apw").find("is ready"), std::string::npos);
    ASSERT_NE(Register(0, "bob", "bpw").find("is ready"), std::string::npos);
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string newKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string fetch =
        On(0).info().path + "\\BuddyKey.asp?User=bob&Pass=bpw&Buddy=alice&Caps=e2e1";
    EXPECT_EQ(
        On(0).Ask(LoginTarget(On(0).info(), "alice", "apw", "LAN") + "&Caps=rv1,e2e1&IdKey=" + key),
        "+OK ");
    EXPECT_EQ(On(1).Ask(fetch), "+OK " + key);
    EXPECT_EQ(
        On(1).Ask(IamUpTarget(On(1).info(), "alice", "apw", "LAN") + "&Caps=e2e1&IdKey=" + newKey),
        "+OK");
    EXPECT_EQ(On(0).Ask(fetch), "+OK " + newKey);
}

// Writes answered before a process is killed with SIGKILL are there when it starts again.
class Durability : public ::testing::TestWithParam<Backend> {};

TEST_P(Durability, AnsweredWritesSurviveAKilledServiceProcess) {
    TestDatabase database;
    std::string error;
    ASSERT_TRUE(database.Create(GetParam(), "kill", &error)) << error;
    std::string log = LogPath("kill");
    ServerProcess server;
    ASSERT_TRUE(server.Start(database.db(), log));
    auto client = std::make_unique<Client>(server.host());
    constexpr int kUsers = 30;
    std::vector<int> ids;
    for (int u = 0; u < kUsers; ++u) {
        std::string name = "user" + std::to_string(u);
        ASSERT_NE(client->Ask("register.asp?User=" + name + "&Pass=pw").find("is ready"),
                  std::string::npos);
        ASSERT_EQ(
            client->Ask(SyncBListTarget(client->info(), name, "pw", "b" + std::to_string(u) + " ")),
            "+OK");
        int id = SessionIdFromReply(
            client->Ask(CallReportTarget(client->info(), name, "peer", 0, 0, 0)), 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(client->Ask(CallReportTarget(client->info(), name, "peer", u + 1, id, 7)),
                  "+OK " + std::to_string(id));
        ids.push_back(id);
    }
    server.Kill();

    ASSERT_TRUE(server.Start(database.db(), log));
    client = std::make_unique<Client>(server.host());
    for (int u = 0; u < kUsers; ++u) {
        std::string name = "user" + std::to_string(u);
        EXPECT_EQ(client->Ask(LoginTarget(client->info(), name, "pw", "LAN")),
                  "+OK b" + std::to_string(u));
        EXPECT_EQ(client->Ask(CallReportTarget(client->info(), name, "peer", 0,
                                               ids[static_cast<size_t>(u)], 7)),
                  "+OK " + std::to_string(ids[static_cast<size_t>(u)]));
    }
    EXPECT_EQ(database.Query("SELECT count(*) FROM calls"), std::to_string(kUsers));
    EXPECT_EQ(database.Query("SELECT sum(minutes) FROM calls"),
              std::to_string(kUsers * (kUsers + 1) / 2));
    EXPECT_EQ(server.Stop(), 0);
    unlink(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Backends, Durability,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return BackendName(info.param);
                         });

// Runs the program on a database it cannot use; its status, its stderr and how long it took.
int StartOn(const std::string& db, std::string* err, std::chrono::milliseconds* took) {
    std::string out;
    auto start = std::chrono::steady_clock::now();
    int status = RunProgram({"--listen", "127.0.0.1:0", "--db", db}, &out, err);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    return status;
}

TEST(DirectoryProgram, AnUnusableDatabaseEndsTheStartWithOneLineThatShowsNoPassword) {
    std::string error;
    testsupport::PostgresServer* server = testsupport::PostgresServer::Shared(&error);
    ASSERT_NE(server, nullptr) << error;
    std::string good = server->Uri("postgres");
    std::string port = good.substr(good.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    const std::vector<std::string> bad = {
        // wrong password, unknown database, nobody listening, a typing error in the scheme
        "postgresql://zorvo:Wr0ngSecret@127.0.0.1:" + port + "/postgres",
        "postgresql://zorvo:Wr0ngSecret@127.0.0.1:" + port + "/nosuchdb?connect_timeout=3",
        "postgresql://zorvo:Wr0ngSecret@127.0.0.1:1/zorvo",
        "postgres://zorvo:Wr0ngSecret@[::1]:1/zorvo",
        "postgresql:/zorvo:Wr0ngSecret@127.0.0.1/zorvo",
        "postgresqll://zorvo:Wr0ngSecret@127.0.0.1/zorvo",
    };
    for (const std::string& db : bad) {
        std::string err;
        std::chrono::milliseconds took{};
        EXPECT_EQ(StartOn(db, &err, &took), 1) << db;
        EXPECT_EQ(err.rfind("zorvo-directory: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_EQ(err.find("Wr0ngSecret"), std::string::npos) << err;
        EXPECT_LT(took, std::chrono::seconds(15)) << db;
    }
}

TEST(DirectoryProgram, AServerThatNeverAnswersEndsTheStartWithinFifteenSeconds) {
    // A listening socket that never accepts: the connection waits in the backlog, and libpq
    // would wait for ever for the server's first word without a time-out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string db =
        "postgresql://zorvo:Sil3ntPw@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/zorvo";
    std::string err;
    std::chrono::milliseconds took{};
    EXPECT_EQ(StartOn(db, &err, &took), 1);
    close(fd);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(err.find("postgresql://zorvo:***@127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

}  // namespace
